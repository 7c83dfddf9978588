/*
 * PanelBench.cpp - what the 20 ms tick costs: computing the status and one
 * panel access (open, map, fourteen register writes and a read, unmap,
 * close), here through the simulated board, so the figure is the
 * service's own share without the kernel's.
 */
#include "PanelSimulator.h"
#include "Tev2UI.h"

#include <benchmark/benchmark.h>

static void BM_UITick(benchmark::State &state)
{
    PanelSimulatorReset();
    __sdCardTransferPhase = kSdCardTransferPhaseIdle;
    __network_Reachability = kNetworkReachabilityGlobal;
    __isPlixNetEnabled = true;
    __isConnected = false;

    for (auto _ : state) {
        __UITimerCallBack(nullptr, nullptr);
        benchmark::DoNotOptimize(in_status);
    }

    if (in_status != 0)
        state.SkipWithError("the panel access failed");
    /* At 50 ticks a second, the share of one CPU the tick takes:
     * 50 * (time / iterations), a rate of iterations / 50 inverted. */
    state.counters["cpu_share_at_50Hz"] = benchmark::Counter(static_cast<double>(state.iterations()) / 50.0,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
