// SPDX-License-Identifier: MIT
/*
 * PanelBench.cpp - what the 20 ms tick costs: computing the status and one
 * panel access (open, map, fourteen register writes and a read, unmap,
 * close), here through the simulated board, so the figure is the
 * service's own share without the kernel's.
 */
#include "PanelSimulator.h"
#include "RecoverPrivate.h"
#include "SdCardPrivate.h"
#include "StatusPrivate.h"
#include "Tev2UI.h"
#include "VpnPrivate.h"

#include <benchmark/benchmark.h>

#include <ctime>

static double ProcessCPUSeconds(void)
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

static void BM_UITick(benchmark::State &state)
{
    PanelSimulatorReset();
    __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
    __recover.__network_Reachability = kNetworkReachabilityGlobal;
    __recover.__isPlixNetEnabled = true;
    __vpn.__isConnected = false;

    double cpuStart = ProcessCPUSeconds();
    for (auto _ : state) {
        __UITimerCallBack(nullptr, nullptr);
        benchmark::DoNotOptimize(__status.in_status);
    }
    double cpuPerTick = (ProcessCPUSeconds() - cpuStart) / static_cast<double>(state.iterations());

    if (__status.in_status != 0)
        state.SkipWithError("the panel access failed");
    /* The share of one CPU that 50 ticks a second take, in per cent. */
    state.counters["cpu_percent_at_50Hz"] = 100.0 * 50.0 * cpuPerTick;
}
BENCHMARK(BM_UITick);

static void BM_LEDBarUpdate(benchmark::State &state)
{
    PanelSimulatorReset();
    int32_t pattern = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(led_bar_update(pattern));
        pattern = ~pattern;
    }
}
BENCHMARK(BM_LEDBarUpdate);

BENCHMARK_MAIN();
