// SPDX-License-Identifier: MIT
/* Password records against a real redis-server: known answers, every method set and checked. */
#include "DatabaseTestSupport.h"

#include <string>

namespace {

// Works on one hash, users.guest, from two sides: set and check go through the library with the
// fixture's database_, while record and field talk to the server in plain redis commands. A test
// can thus write on one side and verify on the other. With the prefix "password" the fields are
// password.method, password.salt and password.crypt; without a prefix they are method, salt and
// crypt.
class PasswordTest : public DatabaseServerTest {
protected:
    /* On the record "users.guest"; prefix NULL: a record without prefix. */
    void set(const char *password, OBStringRef method, const char *prefix = "password")
    {
        OBHolder<OBStringRef> text(CreateString(password));
        // No prefix has to reach the library as a null reference, not as an empty string, so
        // CreateString is skipped for it.
        OBHolder<OBStringRef> prefixText(prefix ? CreateString(prefix) : nullptr);
        DatabaseSetPassword(database_, OBSTR("users.guest"), prefixText.get(), text.get(), method);
    }
    // The prefix must be the one the record was set with, since it selects the fields that are
    // read.
    bool check(const std::string &password, const char *prefix = "password")
    {
        OBHolder<OBStringRef> text(CreateString(password));
        OBHolder<OBStringRef> prefixText(prefix ? CreateString(prefix) : nullptr);
        return DatabaseCheckPassword(database_, OBSTR("users.guest"), prefixText.get(), text.get());
    }
    /* Writes a record by hand, as another program would have left it. */
    void record(const std::string &method, const std::string &salt, const std::string &crypt)
    {
        // HSET replaces these three fields and leaves others in the hash alone, so a second call
        // overwrites the first record without a DEL.
        redis({"HSET", "users.guest", "password.method", method, "password.salt", salt, "password.crypt", crypt});
    }
    // A missing field reads as "(nil)", which is 5 characters long and so not the same as an empty
    // value.
    std::string field(const char *subKey) { return redis({"HGET", "users.guest", subKey}); }
};

// Turns pairs of hex digits into raw bytes: "1e4b" becomes the two bytes 0x1e and 0x4b, and 64
// digits become the 32 bytes of a SHA-256 value. A last digit without a partner is dropped; a pair
// such as "zz" makes std::stoi throw.
std::string FromHex(const std::string &hex)
{
    std::string bytes;
    // The bound is i + 1 < size() and not i < size() - 1, because size() is unsigned and would
    // wrap around for an empty text.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The 64 characters that traditional crypt takes in a salt; find gives npos for a character
// outside them.
const std::string kSaltChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";

} // namespace

TEST_F(PasswordTest, RecordsWrittenByOthersCheckAgainstKnownAnswers)
{
    record("kDatabasePasswordMethodCrypt", "ab", "abJnggxhB/yWI");
    EXPECT_TRUE(check("password"));
    EXPECT_FALSE(check("Password"));

    record("kDatabasePasswordMethodCryptMd5", "$1$abcdefgh$", "$1$abcdefgh$G//4keteveJp0qb8z2DxG/");
    EXPECT_TRUE(check("password"));
    EXPECT_FALSE(check("passwore"));

    // The stored value is the raw 32-byte digest, not its hex text, hence FromHex.
    record("kDatabasePasswordMethodSHA256", "saltsalt",
           FromHex("1e4b70574b8ec9633ef4a1fc1113fbf5c04b6ec810798554bbc6bfe85beabb4c"));
    EXPECT_TRUE(check("password"));
    // The space is a ninth byte. Traditional crypt would ignore it, but under SHA-256 it has to
    // make a difference.
    EXPECT_FALSE(check("password "));
}

TEST_F(PasswordTest, SaltWithZeroBytesIsUsedAsExactlyEightBytes)
{
    // The explicit length 8 keeps the zero bytes: from the literal alone the text would end at its
    // very first byte and the salt would be empty. The literal is split after \xff because a hex
    // escape takes in all hex digits that follow, so the "c" would be read as part of it.
    record("kDatabasePasswordMethodSHA256",
           std::string("\0a\0b\xff"
                       "c\0d",
                       8),
           FromHex("918df2729d199fa89183f28cbc0edaa4e78cdbebf7111e5d60ecb85ce0552bfb"));
    EXPECT_TRUE(check("secret"));
    EXPECT_FALSE(check("secreT"));
}

// One row of the parameterized test. The name becomes part of the test's name, and both lengths
// are the byte counts expected in the stored fields.
struct MethodCase {
    const char *name;
    OBStringRef method;
    size_t saltLength;
    size_t cryptLength;
};

class PasswordMethods : public PasswordTest, public testing::WithParamInterface<MethodCase> {};

TEST_P(PasswordMethods, SetWritesTheRecordAndChecksOnlyThePassword)
{
    const MethodCase &c = GetParam();
    // The cast gives both elements the type const char *; a bare nullptr has a type of its own and
    // the list's type could not be deduced.
    for (const char *prefix : {"password", (const char *)nullptr}) {
        SCOPED_TRACE(prefix ? "with prefix" : "without prefix");
        // Fields written with the prefix would otherwise stay beside those written without it, and
        // HLEN would give 6 instead of 3.
        redis({"DEL", "users.guest"});
        set("s3cret", c.method, prefix);
        std::string method = field(prefix ? "password.method" : "method");
        std::string salt = field(prefix ? "password.salt" : "salt");
        std::string crypt = field(prefix ? "password.crypt" : "crypt");
        EXPECT_EQ(method, StringText(c.method));
        EXPECT_EQ(salt.size(), c.saltLength);
        EXPECT_EQ(crypt.size(), c.cryptLength);
        EXPECT_EQ(redis({"HLEN", "users.guest"}), "3");
        EXPECT_TRUE(check("s3cret", prefix));
        EXPECT_FALSE(check("s3creT", prefix));
        EXPECT_FALSE(check("", prefix));
        // Comparing references is enough, since the table holds the same constants. SHA-256 has no
        // branch: for it only the lengths above are checked.
        if (c.method == kDatabasePasswordMethodCrypt) {
            EXPECT_NE(kSaltChars.find(salt[0]), std::string::npos);
            EXPECT_NE(kSaltChars.find(salt[1]), std::string::npos);
            EXPECT_EQ(crypt.substr(0, 2), salt);
        } else if (c.method == kDatabasePasswordMethodCryptMd5) {
            EXPECT_EQ(salt.substr(0, 3), "$1$");
            EXPECT_EQ(salt.back(), '$');
            EXPECT_EQ(crypt.substr(0, 12), salt);
        }
    }
}

// How the lengths come about: traditional crypt puts its 2 salt characters before 11 of hash, 13
// in all. The MD5 salt is "$1$", eight characters and "$", 12 in all, and 22 characters of hash
// follow, which makes 34. SHA-256 stores 32 raw bytes and keeps its 8-byte salt only in the salt
// field.
INSTANTIATE_TEST_SUITE_P(Methods, PasswordMethods,
                         testing::Values(MethodCase{"Crypt", kDatabasePasswordMethodCrypt, 2, 13},
                                         MethodCase{"CryptMd5", kDatabasePasswordMethodCryptMd5, 12, 34},
                                         MethodCase{"SHA256", kDatabasePasswordMethodSHA256, 8, 32}),
                         [](const testing::TestParamInfo<MethodCase> &info) { return std::string(info.param.name); });

TEST_F(PasswordTest, TwoSetsOfOnePasswordGiveDifferentSalts)
{
    set("same", kDatabasePasswordMethodSHA256);
    // Both fields must be read before the second set, which overwrites them.
    std::string salt1 = field("password.salt"), crypt1 = field("password.crypt");
    EXPECT_TRUE(check("same"));
    set("same", kDatabasePasswordMethodSHA256);
    EXPECT_NE(field("password.salt"), salt1);
    // The password is the same both times, so only the new salt can make the stored values differ.
    EXPECT_NE(field("password.crypt"), crypt1);
    EXPECT_TRUE(check("same"));
    EXPECT_FALSE(check("other"));
}

TEST_F(PasswordTest, EmptyPasswordChecksForTheEmptyCandidateOnly)
{
    set("", kDatabasePasswordMethodSHA256);
    // An empty password is stored like any other, with a full salt, rather than refused.
    EXPECT_EQ(field("password.salt").size(), 8u);
    EXPECT_TRUE(check(""));
    EXPECT_FALSE(check("x"));
}

TEST_F(PasswordTest, PlainRecordsStillCheckButNewOnesAreStoredHashed)
{
    // A plain record holds the clear text itself in the crypt field and has an empty salt.
    record("kDatabasePasswordMethodPlain", "", "letmein");
    EXPECT_TRUE(check("letmein"));
    EXPECT_FALSE(check("letmeout"));
    EXPECT_FALSE(check(""));

    set("letmein", kDatabasePasswordMethodPlain);
    // Asked for the plain method, set stores the SHA-256 name instead; 32 bytes of crypt, not the
    // 7 of "letmein", show that the value was hashed too.
    EXPECT_EQ(field("password.method"), "kDatabasePasswordMethodSHA256");
    EXPECT_EQ(field("password.crypt").size(), 32u);
    EXPECT_TRUE(check("letmein"));
}

TEST_F(PasswordTest, LongPasswordsAreShortenedAlikeBySetAndCheck)
{
    /* Traditional crypt reads 8 bytes: a longer password must still depend
     * on them, never collapse to an empty text. */
    set("abcdefgh-long", kDatabasePasswordMethodCrypt);
    EXPECT_TRUE(check("abcdefgh-long"));
    // Equal in the first eight bytes, so it counts as the same password. The X in the next
    // candidate replaces the eighth byte and has to fail.
    EXPECT_TRUE(check("abcdefgh"));
    EXPECT_FALSE(check("abcdefgX-long"));
    EXPECT_FALSE(check(""));

    std::string longest(200, 'a');
    set(longest.c_str(), kDatabasePasswordMethodCryptMd5);
    EXPECT_TRUE(check(longest));
    // The limit here is 127 bytes: the "b" is byte 128 and is cut off on checking, as the letters
    // past 127 were on setting. 126 letters are one short of the limit and must not match.
    EXPECT_TRUE(check(std::string(127, 'a') + "b"));
    EXPECT_FALSE(check(std::string(126, 'a')));
    EXPECT_FALSE(check(""));
}

TEST_F(PasswordTest, RecordsThatCannotMatchCheckFalse)
{
    // The rows with a wrong method name or a damaged salt keep a crypt value that fits "password"
    // in the first test, so only the damaged part can make them fail. The "rot13" row stores the
    // clear text, which would match if an unknown method were treated as plain.
    struct Case {
        const char *why;
        std::string method, salt, crypt;
    } cases[] = {
        {"method differs in case", "kdatabasepasswordmethodsha256", "saltsalt",
         FromHex("1e4b70574b8ec9633ef4a1fc1113fbf5c04b6ec810798554bbc6bfe85beabb4c")},
        {"unknown method", "rot13", "", "password"},
        {"crypt salt of one byte", "kDatabasePasswordMethodCrypt", "a", "abJnggxhB/yWI"},
        {"empty crypt salt", "kDatabasePasswordMethodCrypt", "", "abJnggxhB/yWI"},
        {"md5 salt cut short", "kDatabasePasswordMethodCryptMd5", "$1$abc", "$1$abcdefgh$G//4keteveJp0qb8z2DxG/"},
        {"empty stored value", "kDatabasePasswordMethodCrypt", "ab", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        record(c.method, c.salt, c.crypt);
        EXPECT_FALSE(check("password"));
    }
    redis({"HDEL", "users.guest", "password.salt"});
    record("kDatabasePasswordMethodSHA256", "saltsalt", "x");
    // record writes a salt each time, so the field has to be removed afterwards; a missing salt is
    // another case than the empty one in the table.
    redis({"HDEL", "users.guest", "password.salt"});
    EXPECT_FALSE(check("password")) << "missing SHA-256 salt";
    redis({"DEL", "users.guest"});
    EXPECT_FALSE(check("password")) << "no record";
}

TEST_F(PasswordTest, UnknownMethodWritesOnlyTheMethod)
{
    set("pw", OBSTR("kDatabasePasswordMethodROT13"));
    EXPECT_EQ(field("password.method"), "kDatabasePasswordMethodROT13");
    // With neither salt nor crypt written, the password does not end up in the record under a
    // method that cannot hash it.
    EXPECT_EQ(field("password.salt"), "(nil)");
    EXPECT_EQ(field("password.crypt"), "(nil)");
    EXPECT_FALSE(check("pw"));
}

TEST_F(PasswordTest, RestrictedObjectsReachPasswordRecordsOnlyThroughThePasswordKind)
{
    // A restricted object at level 0. The record itself is made through database_, since this one
    // may not set it.
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0));
    OBHolder<OBStringRef> password(CreateString("pw"));
    DatabaseSetPassword(database_, OBSTR("users.alice"), OBSTR("password"), password.get(),
                        kDatabasePasswordMethodSHA256);
    EXPECT_TRUE(DatabaseCheckPassword(guest.get(), OBSTR("users.alice"), OBSTR("password"), password.get()));
    EXPECT_EQ(Take(DatabaseCopyDataValue(guest.get(), OBSTR("users.alice"), OBSTR("password.crypt"))), "absent");
    /* Checking is open at every level; setting is not: a guest that is no
     * user's session cannot take over an account. */
    std::string crypt = redis({"HGET", "users.alice", "password.crypt"});
    DatabaseSetPassword(guest.get(), OBSTR("users.alice"), OBSTR("password"), OBSTR("taken"),
                        kDatabasePasswordMethodSHA256);
    // A set would have drawn a new salt and changed this value, so equal bytes prove that nothing
    // was written.
    EXPECT_EQ(redis({"HGET", "users.alice", "password.crypt"}), crypt);
    /* A key the password kind does not open stays closed. */
    DatabaseSetPassword(guest.get(), OBSTR("device.info"), OBSTR("password"), password.get(),
                        kDatabasePasswordMethodSHA256);
    EXPECT_EQ(redis({"EXISTS", "device.info"}), "0");
}

/* A restricted object's checks count only on user records: under keys it
 * may read anyway (".config" keys, with its level's bits) a guesser could
 * take the record itself, and nothing is written there. */
TEST_F(PasswordTest, ARestrictedObjectsChecksCountOnUserRecordsOnly)
{
    // Level 12 may check vpn.config but is still restricted, so its failures on user records
    // count.
    OBHolder<DatabaseRef> writer(CreateDatabaseWithLevel(12));
    OBHolder<OBStringRef> password(CreateString("pw"));
    DatabaseSetPassword(database_, OBSTR("users.alice"), OBSTR("password"), password.get(),
                        kDatabasePasswordMethodSHA256);
    DatabaseSetPassword(database_, OBSTR("vpn.config"), OBSTR("psk"), password.get(), kDatabasePasswordMethodSHA256);
    // Six rounds, one more than the five that are counted: the fifth failure locks the user
    // record, and the sixth is refused without raising the number.
    for (int i = 0; i < 6; i++) {
        EXPECT_FALSE(DatabaseCheckPassword(writer.get(), OBSTR("vpn.config"), OBSTR("psk"), OBSTR("guess")));
        EXPECT_FALSE(DatabaseCheckPassword(writer.get(), OBSTR("users.alice"), OBSTR("password"), OBSTR("guess")));
    }
    // Six wrong guesses on this key locked nothing, so the right password still passes.
    EXPECT_TRUE(DatabaseCheckPassword(writer.get(), OBSTR("vpn.config"), OBSTR("psk"), password.get()));
    EXPECT_EQ(redis({"HEXISTS", "vpn.config", "login.failures"}), "0");
    EXPECT_EQ(redis({"HGET", "users.alice", "login.failures"}), "5") << "the sixth came while locked";
    // Even the right password fails while the record is locked. The unrestricted database_ is not
    // held up by the lock, as the next line shows.
    EXPECT_FALSE(DatabaseCheckPassword(writer.get(), OBSTR("users.alice"), OBSTR("password"), password.get()));
    EXPECT_TRUE(DatabaseCheckPassword(database_, OBSTR("users.alice"), OBSTR("password"), password.get()));
}
