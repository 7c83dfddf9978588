// SPDX-License-Identifier: MIT
/* Random data, SHA-256 digests and hexadecimal text. */
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include "LeakCheckedTest.h"

#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks SHA-256 digests, hexadecimal text and random bytes of data objects. DataOf turns a byte
// string into a data object and Hex turns a data object back into comparable text, so a digest
// that differs shows up readably in the failure message. The digests are held against fixed texts
// and against OpenSSL. Each test releases the objects it creates.
class DataCryptoTest : public LeakCheckedTest {
protected:
    static OBDataRef DataOf(const std::string &bytes)
    {
        return OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), OBIndex(bytes.size()));
    }

    /* The hexadecimal text of the data, through OBDataCreateHexString. */
    static std::string Hex(OBDataRef data)
    {
        OBStringRef hex = OBDataCreateHexString(nullptr, data);
        // A failed conversion becomes a text that no hexadecimal string can equal, so the
        // comparison fails instead of the test crashing.
        if (hex == nullptr)
            return "<none>";
        // The pointer refers to memory of the string object, so the text is copied before the
        // release.
        const char *text = OBStringGetCStringPtr(hex, kOBStringEncodingUTF8);
        std::string result = text != nullptr ? text : "<no text>";
        OBRelease(hex);
        return result;
    }
};

TEST_F(DataCryptoTest, SHA256OfKnownMessages)
{
    const struct {
        // A std::string carries its own length, which keeps the message of three NUL bytes at 3
        // bytes; a C string would end at once.
        std::string message;
        const char *digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\0\0", 3), "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c"},
    };
    for (const auto &c : cases) {
        OBDataRef message = DataOf(c.message);
        OBDataRef digest = OBDataCreateSHA256Hash(nullptr, message);
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(OBDataGetLength(digest), 32);
        EXPECT_EQ(Hex(digest), c.digest) << "message of " << c.message.size() << " bytes";
        OBRelease(digest);
        OBRelease(message);
    }
}

/* Every length up to three blocks, so the padding meets each place in a
 * block (the length fitting after the 1 bit, or needing a block of its
 * own), against OpenSSL's digest of the same bytes. */
TEST_F(DataCryptoTest, SHA256OfEveryLengthAcrossTheBlockEdgesIsOpenSSLs)
{
    std::string bytes;
    // Runs from 0 to 193 bytes. Padding takes one byte and the length eight, so 55 bytes still fit
    // one block (55 + 1 + 8 = 64) and 56 bytes need a second.
    for (int length = 0; length <= 3 * 64 + 1; length++) {
        OBDataRef message = DataOf(bytes);
        OBDataRef digest = OBDataCreateSHA256Hash(nullptr, message);
        ASSERT_NE(digest, nullptr);
        uint8_t expected[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), expected);
        OBDataRef expectedData = OBDataCreate(nullptr, expected, sizeof expected);
        EXPECT_EQ(Hex(digest), Hex(expectedData)) << "message of " << length << " bytes";
        OBRelease(expectedData);
        OBRelease(digest);
        OBRelease(message);
        // Appended after the check, so each round hashes exactly `length` bytes. The factor 167 is
        // odd, so values repeat only after 256 steps: 13, 180, 91 and so on, which makes a swapped
        // or skipped byte change the digest.
        bytes += char(uint8_t(length * 167 + 13));
    }
}

TEST_F(DataCryptoTest, HexStringIsTwoLowerCaseDigitsPerByte)
{
    const uint8_t bytes[] = {0x00, 0xAB, 0xff};
    OBDataRef data = OBDataCreate(nullptr, bytes, sizeof bytes);
    EXPECT_EQ(Hex(data), "00abff");
    OBRelease(data);

    // A null pointer is accepted with length 0, and the text of no bytes is an empty string, not a
    // null result.
    OBDataRef empty = OBDataCreate(nullptr, nullptr, 0);
    EXPECT_EQ(Hex(empty), "");
    OBRelease(empty);

    /* Every byte value; long enough to need memory of its own. */
    std::vector<uint8_t> all(256);
    // The expected text is built with the C library, two digits per byte, which gives 512
    // characters for the 256 values.
    std::string expected;
    for (int value = 0; value < 256; value++) {
        all[size_t(value)] = uint8_t(value);
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", value);
        expected += pair;
    }
    OBDataRef allBytes = OBDataCreate(nullptr, all.data(), OBIndex(all.size()));
    EXPECT_EQ(Hex(allBytes), expected);
    OBRelease(allBytes);
}

TEST_F(DataCryptoTest, RandomBytesHaveTheAskedLengthAndDiffer)
{
    // A count of 0 has to give an empty object; null is kept for failure.
    for (OBIndex count : {0, 1, 8, 16, 300, 4096}) {
        OBDataRef random = OBDataCreateWithRandomBytes(nullptr, count);
        ASSERT_NE(random, nullptr) << count;
        EXPECT_EQ(OBDataGetLength(random), count);
        OBRelease(random);
    }
    OBDataRef first = OBDataCreateWithRandomBytes(nullptr, 32);
    OBDataRef second = OBDataCreateWithRandomBytes(nullptr, 32);
    // Two equal draws of 32 bytes have a chance of 1 in 2^256, so equality means the bytes are not
    // random.
    EXPECT_FALSE(OBEqual(first, second));
    OBRelease(first);
    OBRelease(second);

    /* 4096 random bytes hold every one of a few byte values (p of a miss ~1e-6 each). */
    OBDataRef many = OBDataCreateWithRandomBytes(nullptr, 4096);
    const uint8_t *bytes = OBDataGetBytePtr(many);
    for (uint8_t value : {0x00, 0x7f, 0xff})
        EXPECT_NE(std::memchr(bytes, value, 4096), nullptr) << int(value);
    OBRelease(many);
}

TEST_F(DataCryptoTest, NoDataGivesNoResult)
{
    // A negative length is refused with null, unlike the length 0 above.
    EXPECT_EQ(OBDataCreateWithRandomBytes(nullptr, -1), nullptr);
    EXPECT_EQ(OBDataCreateSHA256Hash(nullptr, nullptr), nullptr);
    EXPECT_EQ(OBDataCreateHexString(nullptr, nullptr), nullptr);
    // The cast gets a string object past the compiler, so this checks that the object's type is
    // looked at when running and gives null.
    EXPECT_EQ(OBDataCreateHexString(nullptr, reinterpret_cast<OBDataRef>(OBSTR("not data"))), nullptr);
}

} // namespace
