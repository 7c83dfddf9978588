/* SPDX-License-Identifier: MIT */
/*
 * LeakCheckedTest.h - a fixture that makes a leak-checking test allocator
 * the default for each test and fails the test if anything it allocated
 * is still open at the end.
 */
#ifndef TEST_LEAK_CHECKED_TEST_H
#define TEST_LEAK_CHECKED_TEST_H

#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <gtest/gtest.h>

class LeakCheckedTest : public ::testing::Test {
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
    OBIndex open() const { return OBTestAllocatorGetOpenAllocationCount(allocator_); }
    OBIndex total() const { return OBTestAllocatorGetTotalAllocationCount(allocator_); }

    OBAllocatorRef previous_ = nullptr;
    OBAllocatorRef allocator_ = nullptr;
};

#endif
