// SPDX-License-Identifier: MIT
#include "FailingAllocationSweep.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unistd.h>

/* Present only in a sanitizer build: then the sanitizer reports the crash
 * and calls us before the process ends. */
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// SampleSeed and SweepAllocationFailures both fall back to this value, so the stride printed is
// the one swept.
constexpr long kDefaultStride = 16;
/* More requests than any one call of ours makes: a sweep that gets here
 * is looping. */
constexpr long kMostPoints = 200000;

/* Where a sweep is, for the line a crash leaves on standard error. */
char gCurrentPoint[256];

// Runs inside a signal handler or the sanitizer's death callback, so it only writes out text
// formatted beforehand: no stdio and no allocation. An empty buffer means no sweep is under way.
void SayWhereItDied()
{
    if (gCurrentPoint[0] == '\0')
        return;
    ssize_t ignored = write(STDERR_FILENO, gCurrentPoint, std::strlen(gCurrentPoint));
    (void)ignored;
}

void DiedOnSignal(int signalNumber)
{
    SayWhereItDied();
    // With the default action back in place, the signal raised again ends the process as the
    // original would have, and the parent still sees which signal it was.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void WatchForCrashes()
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    // The weak symbol is null without a sanitizer runtime. With one, its own signal handling stays
    // in place so that its crash report is not lost.
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(SayWhereItDied);
        return;
    }
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        std::signal(signalNumber, DiedOnSignal);
}

long EnvironmentNumber(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // The whole text must be a positive decimal number: "8" gives 8, while "8x", "0" and "-3" give
    // the fallback.
    return *end == '\0' && value > 0 ? value : fallback;
}

unsigned long long SampleSeed()
{
    // The initializer runs once per process, so every sampled sweep shares one seed and the line
    // that announces it is printed once.
    static unsigned long long seed = [] {
        const char *text = std::getenv("TEV_OOM_SEED");
        unsigned long long chosen = text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10)
                                                                      : std::random_device{}() % 1000000;
        if (!AllocationSweepIsExhaustive())
            std::printf("[ oom      ] sampled failure points: every %ldth, seed %llu "
                        "(TEV_OOM_SEED=%llu draws this sample again, TEV_OOM_EXHAUSTIVE=1 tries every point)\n",
                        EnvironmentNumber("TEV_OOM_STRIDE", kDefaultStride), chosen, chosen);
        return chosen;
    }();
    return seed;
}

// armChild passes these words as TEV_FAIL_ALLOC_MODE, so they must stay the ones the preloaded
// library accepts, not just readable labels.
const char *ModeName(FailingAllocationMode mode)
{
    return mode == kFailingAllocationAfter ? "after" : mode == kFailingAllocationEvery ? "every" : "once";
}

} // namespace

// Nothing is armed in this process. Setting inChild_ makes disarm() do nothing and turns
// injected() and count() to the child's figures, which takeChildReport fills in.
std::vector<std::string> AllocationFailurePoint::armChild(const std::string &library)
{
    armed_ = true;
    inChild_ = true;
    const char *asan = std::getenv("ASAN_OPTIONS");
    return {
        "LD_PRELOAD=" + library,
        "TEV_FAIL_ALLOC_NTH=" + std::to_string(nth_),
        std::string("TEV_FAIL_ALLOC_MODE=") + ModeName(mode_),
        "TEV_FAIL_ALLOC_REPORT=1",
        /* An instrumented program would refuse a library loaded before the sanitizer's. */
        std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0",
    };
}

bool AllocationFailurePoint::takeChildReport(std::string &standardError)
{
    static const char kReport[] = "FailingAllocation: pid ";
    // Searches from the end, so the last report wins when several processes wrote to the same
    // stream.
    size_t at = standardError.rfind(kReport);
    if (at == std::string::npos)
        return false;
    size_t end = standardError.find('\n', at);
    // Includes the newline in what is erased; a report cut off before its newline reaches to the
    // end of the text.
    end = end == std::string::npos ? standardError.size() : end + 1;
    long pid = 0;
    if (std::sscanf(standardError.c_str() + at, "FailingAllocation: pid %ld: %ld requests counted, %ld refused", &pid,
                    &childCounted_, &childRefused_) != 3)
        return false;
    standardError.erase(at, end - at);
    return true;
}

bool AllocationSweepIsExhaustive()
{
    const char *text = std::getenv("TEV_OOM_EXHAUSTIVE");
    return text != nullptr && std::strcmp(text, "1") == 0;
}

AllocationSweepResult SweepAllocationFailures(const std::string &name,
                                              const std::function<void(AllocationFailurePoint &)> &body)
{
    AllocationSweepResult result;
    // Without this check nothing would be refused, and the first run would pass for an operation
    // that survives every failure.
    if (!FailingAllocationInterposed()) {
        ADD_FAILURE() << "this program's malloc is not the failing one: link it with tev_link_failing_allocation";
        return result;
    }
    WatchForCrashes();
    const bool exhaustive = AllocationSweepIsExhaustive();
    const long stride = exhaustive ? 1 : EnvironmentNumber("TEV_OOM_STRIDE", kDefaultStride);
    for (FailingAllocationMode mode : {kFailingAllocationOnce, kFailingAllocationAfter}) {
        long nth = 1;
        if (stride > 1) {
            // Mixing in the name and the mode gives each sweep its own offset from the one seed.
            // With stride 16, a draw of 37 gives 37 % 16 = 5, so the points are 6, 22, 38 and so
            // on.
            std::seed_seq seeds{static_cast<unsigned>(SampleSeed()), static_cast<unsigned>(std::hash<std::string>{}(name)),
                                  static_cast<unsigned>(mode)};
            std::mt19937_64 draw(seeds);
            nth = 1 + long(draw() % static_cast<unsigned long long>(stride));
        }
        for (;; nth += stride) {
            if (nth > kMostPoints) {
                ADD_FAILURE() << name << ": still refusing at point " << nth << " (" << ModeName(mode) << ")";
                break;
            }
            // Formatted before the body runs, because the crash path can only write out what is
            // already here.
            std::snprintf(gCurrentPoint, sizeof gCurrentPoint,
                          "allocation-failure sweep %s: died at point %ld (%s)\n", name.c_str(), nth, ModeName(mode));
            // HasFailure covers the whole test, so the state before the run is kept to tell a
            // failure of this point from an earlier one.
            const bool failedBefore = ::testing::Test::HasFailure();
            AllocationFailurePoint point(nth, mode);
            {
                SCOPED_TRACE(name + ": allocation " + std::to_string(nth) + " refused (" + ModeName(mode) + ")");
                body(point);
            }
            // Covers a body that returned early, for example from a failed ASSERT_, before its own
            // disarm(). The counts stay readable afterwards.
            point.disarm();
            result.tried++;
            if (!point.wasArmed()) {
                ADD_FAILURE() << name << ": the body never armed the point";
                break;
            }
            if (!failedBefore && ::testing::Test::HasFailure())
                break; /* the first point that fails is the one to look at */
            // Nothing refused means nth lies beyond the operation's last request, so count() is
            // the full number. With 40 requests and points 6, 22 and 38 refused, the run at 54 is
            // clean and points becomes 40.
            if (!point.injected()) {
                if (mode == kFailingAllocationOnce)
                    result.points = point.count();
                break;
            }
        }
        // Keeps a later crash outside the sweep from being blamed on its last point.
        gCurrentPoint[0] = '\0';
    }
    std::printf("[ oom      ] %s: %ld failure points, %ld runs\n", name.c_str(), result.points, result.tried);
    return result;
}
