// SPDX-License-Identifier: MIT
/*
 * Memory handed out by the allocators is aligned for any object.  On the
 * device's ARMv5 CPU a 64-bit load (an int64_t or double field of an
 * object, LDRD) from an address that is not a multiple of 8 faults or
 * reads garbage, where a PC never notices; the leak-checking allocator
 * puts a header of its own in front of every block, so its size decides.
 */
#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

bool Aligned(const void *pointer)
{
    return reinterpret_cast<uintptr_t>(pointer) % alignof(std::max_align_t) == 0;
}

class Allocators : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam())
            testAllocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    }
    void TearDown() override
    {
        if (testAllocator_ != nullptr) {
            EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(testAllocator_), 0);
            OBRelease(testAllocator_);
        }
    }
    OBAllocatorRef allocator() const { return testAllocator_ != nullptr ? testAllocator_ : kOBAllocatorSystemDefault; }

    OBAllocatorRef testAllocator_ = nullptr;
};

TEST_P(Allocators, EveryBlockIsAlignedForAnyObject)
{
    std::vector<void *> blocks;
    for (OBIndex size = 1; size <= 72; size++) {
        void *block = OBAllocatorAllocate(allocator(), size, 0);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(Aligned(block)) << "size " << size << " at " << block;
        blocks.push_back(block);
    }
    for (void *&block : blocks) {
        void *grown = OBAllocatorReallocate(allocator(), block, 200, 0);
        ASSERT_NE(grown, nullptr);
        EXPECT_TRUE(Aligned(grown)) << grown;
        block = grown;
    }
    for (void *block : blocks)
        OBAllocatorDeallocate(allocator(), block);
}

TEST_P(Allocators, SixtyFourBitNumbersKeepTheirValues)
{
    const int64_t integer = INT64_C(0x0102030405060708);
    const double real = 2208988800.015625;
    for (int i = 0; i < 16; i++) {
        OBHolder<OBNumberRef> a(OBNumberCreate(allocator(), kOBNumberSInt64Type, &integer));
        OBHolder<OBNumberRef> b(OBNumberCreate(allocator(), kOBNumberFloat64Type, &real));
        ASSERT_TRUE(a && b);
        int64_t integerBack = 0;
        double realBack = 0;
        EXPECT_TRUE(OBNumberGetValue(a.get(), kOBNumberSInt64Type, &integerBack));
        EXPECT_TRUE(OBNumberGetValue(b.get(), kOBNumberFloat64Type, &realBack));
        EXPECT_EQ(integerBack, integer);
        EXPECT_EQ(realBack, real);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(SystemAndTest, Allocators, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "TestAllocator" : "SystemAllocator";
                         });
// clang-format on

} // namespace
