/*
 * AllocationTestSupport.h - what an allocation-failure sweep checks after
 * every point besides the outcome: the leak-checking test allocator and
 * the process's descriptors are back where they were.
 */
#ifndef TEST_ALLOCATION_TEST_SUPPORT_H
#define TEST_ALLOCATION_TEST_SUPPORT_H

#include "FailingAllocationSweep.h"

#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

/* Open descriptors of this process. */
inline int OpenDescriptorCount()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count - 1; /* the directory's own */
}

struct AllocationBaseline {
    OBIndex openAllocations;
    int descriptors;
};

/* A fixture whose default allocator is a fresh leak-checking test
 * allocator, checked at the end as LeakCheckedTest does. */
class AllocationLeakCheck : public ::testing::Test {
public:
    AllocationBaseline baseline() const
    {
        return {OBTestAllocatorGetOpenAllocationCount(allocator_), OpenDescriptorCount()};
    }
    /* Nothing of the test allocator open and no descriptor more than at
     * `before`; with `connectionMayBeDown`, one may be fewer (a dropped
     * connection's socket, made again by the next command). */
    void expectNothingLeftSince(const AllocationBaseline &before, bool connectionMayBeDown = false) const
    {
        EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(allocator_), before.openAllocations) << "objects leaked";
        const int descriptors = OpenDescriptorCount();
        if (connectionMayBeDown)
            EXPECT_LE(descriptors, before.descriptors) << "descriptors left open";
        else
            EXPECT_EQ(descriptors, before.descriptors) << "descriptors left open, or closed";
    }
    OBAllocatorRef allocator() const { return allocator_; }

protected:
    void SetUp() override
    {
        previous_ = OBAllocatorGetDefault();
        OBRetain(previous_);
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
    }
    void TearDown() override
    {
        OBAllocatorSetDefault(previous_);
        OBRelease(previous_);
        EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator_), 0);
        OBRelease(allocator_);
    }

private:
    OBAllocatorRef previous_ = nullptr;
    OBAllocatorRef allocator_ = nullptr;
};

#endif
