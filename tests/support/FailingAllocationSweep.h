/* SPDX-License-Identifier: MIT */
/*
 * FailingAllocationSweep.h - run an operation once for each allocation it
 * makes, with that allocation refused, and check the outcome each time.
 *
 * The body prepares, arms the point right before the operation, disarms
 * it right after, and checks: what the operation reported, what is left
 * in the database, that nothing leaked, and that the operation succeeds
 * when run again with memory to spare.  The sweep goes through points
 * 1, 2, ... until the operation runs through with nothing refused; first
 * with only the Nth request refused, then with every request from the
 * Nth on.
 *
 * The everyday suite tries a sample: every TEV_OOM_STRIDE-th point (16)
 * from an offset drawn from a seed, which is printed; TEV_OOM_SEED=S
 * draws the same sample again.  TEV_OOM_EXHAUSTIVE=1 tries every point
 * (scripts/oom-exhaustive.sh).  A sweep stops at the first point whose
 * checks fail and names it; a crash names the point it died at on
 * standard error.
 */
#ifndef TEST_FAILING_ALLOCATION_SWEEP_H
#define TEST_FAILING_ALLOCATION_SWEEP_H

#include "FailingAllocation.h"

#include <functional>
#include <string>
#include <vector>

class AllocationFailurePoint {
public:
    AllocationFailurePoint(long nth, FailingAllocationMode mode) : nth_(nth), mode_(mode) {}
    long nth() const { return nth_; }
    FailingAllocationMode mode() const { return mode_; }

    /* Around the operation, and nothing else. */
    void arm()
    {
        armed_ = true;
        FailingAllocationArm(nth_, mode_);
    }
    void disarm() const
    {
        if (!inChild_)
            FailingAllocationDisarm();
    }
    /* After disarm(), or once a child's report was taken: whether a
     * request of the operation was refused. */
    bool injected() const { return inChild_ ? childRefused_ > 0 : FailingAllocationInjected(); }
    /* The requests the operation made (refused ones included). */
    long count() const { return inChild_ ? childCounted_ : FailingAllocationCount(); }
    bool wasArmed() const { return armed_; }

    /* For an operation that is a whole program run, with
     * libfailingallocation.so (at `library`) preloaded, in place of arm():
     * the variables ("NAME=value") that arm this point in the child,
     * counted from its start, with its report at the end asked for. */
    std::vector<std::string> armChild(const std::string &library);
    /* Takes the report the child wrote at its end out of its standard
     * error; false when there is none (the child did not end by exit). */
    bool takeChildReport(std::string &standardError);

private:
    long nth_;
    FailingAllocationMode mode_;
    bool armed_ = false;
    bool inChild_ = false;
    long childCounted_ = 0;
    long childRefused_ = 0;
};

struct AllocationSweepResult {
    long points = 0; /* requests the operation makes, each a failure point (in the "once" mode) */
    long tried = 0;  /* runs, both modes, the last clean run of each included */
};

/* Sweeps `body` over the failure points of one operation; `name` labels
 * the printed figures and failures. */
AllocationSweepResult SweepAllocationFailures(const std::string &name,
                                              const std::function<void(AllocationFailurePoint &)> &body);

/* Whether this run tries every point (TEV_OOM_EXHAUSTIVE=1). */
bool AllocationSweepIsExhaustive();

#endif
