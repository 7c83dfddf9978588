/*
 * AllocationTestSupport.h - what an allocation-failure sweep checks after
 * every point besides the outcome: the leak-checking test allocator and
 * the process's descriptors are back where they were.
 */
#ifndef TEST_ALLOCATION_TEST_SUPPORT_H
#define TEST_ALLOCATION_TEST_SUPPORT_H

#include "../service/FaultTestSupport.h"
#include "FailingAllocationSweep.h"
#include "LeakCheckedTest.h"

#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <gtest/gtest.h>

#include <unistd.h>

struct AllocationBaseline {
    OBIndex openAllocations;
    int descriptors;
};

/* A fixture whose default allocator is a fresh leak-checking test
 * allocator, checked at the end (LeakCheckedTest.h), and that can tell
 * what a sweep's point left behind. */
class AllocationLeakCheck : public LeakCheckedTest {
public:
    AllocationBaseline baseline() const { return {open(), fault::OpenDescriptorCount(getpid())}; }
    /* Nothing of the test allocator open and no descriptor more than at
     * `before`; with `connectionMayBeDown`, one may be fewer (a dropped
     * connection's socket, made again by the next command). */
    void expectNothingLeftSince(const AllocationBaseline &before, bool connectionMayBeDown = false) const
    {
        EXPECT_EQ(open(), before.openAllocations) << "objects leaked";
        const int descriptors = fault::OpenDescriptorCount(getpid());
        if (connectionMayBeDown)
            EXPECT_LE(descriptors, before.descriptors) << "descriptors left open";
        else
            EXPECT_EQ(descriptors, before.descriptors) << "descriptors left open, or closed";
    }
};

#endif
