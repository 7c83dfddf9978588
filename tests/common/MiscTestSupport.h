/* SPDX-License-Identifier: MIT */
/* What the tests of the common utilities share: a fixture that makes a
 * leak-checking allocator the default and watches the process's open
 * descriptors, a temporary directory, and small conversions. */
#ifndef TESTS_COMMON_MISC_TEST_SUPPORT_H
#define TESTS_COMMON_MISC_TEST_SUPPORT_H

#include <Common/Misc.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace misc_test {

// Without /proc/self/fd the result is -1 before and after a test, so the comparison in TearDown
// has no effect there.
inline int OpenDescriptorCount()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            count++;
    }
    closedir(dir);
    // With descriptors 0, 1 and 2 open, the listing shows four entries, because reading it needs
    // one itself; the result is 3.
    return count - 1; // the directory's own descriptor
}

// The length is passed along, so the text may contain NUL characters and need not be terminated.
inline OBHolder<OBStringRef> MakeString(std::string_view text)
{
    return OBHolder<OBStringRef>(OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(text.data()),
                                                         OBIndex(text.size()), kOBStringEncodingUTF8, false));
}

inline std::string Text(OBStringRef string)
{
    const char *text = OBStringGetCStringPtr(string, kOBStringEncodingUTF8);
    // A string without a direct C string pointer, such as one with an embedded NUL, yields this
    // marker, so a comparison fails readably instead of using a null pointer.
    return text != nullptr ? std::string(text) : std::string("<no text>");
}

inline OBHolder<OBDataRef> MakeData(std::string_view bytes)
{
    return OBHolder<OBDataRef>(
        OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), OBIndex(bytes.size())));
}

inline std::string Bytes(OBDataRef data)
{
    return std::string(reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data)));
}

inline std::string Description(OBErrorRef error)
{
    OBHolder<OBStringRef> description(OBErrorCopyDescription(error));
    // Text makes its own copy of the characters before the holder releases the description.
    return Text(description.get());
}

inline OBHolder<OBURLRef> MakeURL(const std::string &path)
{
    OBHolder<OBStringRef> string = MakeString(path);
    return OBHolder<OBURLRef>(OBURLCreateWithFileSystemPath(nullptr, string.get(), kOBURLPOSIXPathStyle, false));
}

/* A leak-checking allocator is the default for the test; every allocation
 * must be given back and every descriptor closed by the end. */
class MiscTest : public ::testing::Test {
protected:
    // A derived fixture that overrides SetUp or TearDown has to call these versions, or the
    // allocator is not exchanged and nothing is checked.
    void SetUp() override
    {
        previous_ = OBAllocatorGetDefault();
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
        // Counting comes last, so descriptors opened during the setup above are not taken for
        // leaks.
        descriptors_ = OpenDescriptorCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(OpenDescriptorCount(), descriptors_) << "descriptors left open";
        // The test allocator must stop being the default before it is checked and released; later
        // allocations would otherwise go to a released object.
        OBAllocatorSetDefault(previous_);
        EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator_), 0);
        OBRelease(allocator_);
    }
    OBIndex openAllocations() const { return OBTestAllocatorGetOpenAllocationCount(allocator_); }
    OBIndex totalAllocations() const { return OBTestAllocatorGetTotalAllocationCount(allocator_); }

    OBAllocatorRef previous_ = nullptr;
    OBAllocatorRef allocator_ = nullptr;
    int descriptors_ = 0;
};

/* A fresh directory, removed with everything in it. */
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "misc-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
        // holds the real name afterwards.
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TemporaryDirectory()
    {
        // With an error code, remove_all reports file system failures here instead of throwing out
        // of a destructor.
        std::error_code ignored;
        // An empty path means that no directory was created, so there is nothing to remove.
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

} // namespace misc_test

#endif
