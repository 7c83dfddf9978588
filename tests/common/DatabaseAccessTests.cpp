// SPDX-License-Identifier: MIT
/*
 * The access check as one table: key x security level x access kind.
 */
#include "DatabaseTestSupport.h"

#include <array>

namespace {

// Compares the library's access decision with a table of expected answers, one letter for each
// key, level and access kind. The outer index of a cell follows kLevels and the position of the
// letter follows kKinds, so reordering either array means rewriting the table. The fixture starts
// no server; it makes objects with a chosen level and session key under a counting allocator. The
// remaining tests cover what the table cannot hold: an absent key, an absent object, unknown kinds
// and an object without a session key.
constexpr std::array<DatabaseSecurityLevel, 6> kLevels = {-1, 0, 0x04, 0x0C, 0x10, 0x1C};
/* Columns of each cell, in this order. */
constexpr std::array<DatabaseAccess, 5> kKinds = {kDatabaseAccessExists, kDatabaseAccessRead, kDatabaseAccessPassword,
                                                  kDatabaseAccessWrite, kDatabaseAccessInternal};

// One key with its expected answers. For "network.config" the 0x04 and 0x10 cells refuse write
// while 0x0C and 0x1C allow it: writing needs both bits of 0x0C, and further bits do no harm.
struct AccessRow {
    const char *key;
    /* Per level of kLevels: "Y" allowed or "-" refused, for exists, read,
     * password, write, internal. */
    std::array<const char *, 6> cells;
};

/* The object's own session key is "session.mine". */
// clang-format off
const AccessRow kTable[] = {
    //  key                          -1       0        0x04     0x0C     0x10     0x1C
    {"session.mine",               {"YYYYY", "YYYYY", "YYYYY", "YYYYY", "YYYYY", "YYYYY"}},
    {"session.other",              {"YYYYY", "Y---Y", "Y---Y", "Y---Y", "Y---Y", "Y---Y"}},
    {"network.config",             {"YYYYY", "YY--Y", "YY--Y", "YYYYY", "YY--Y", "YYYYY"}},
    {"device.info",                {"YYYYY", "YY--Y", "YY--Y", "YY--Y", "YY--Y", "YY--Y"}},
    /* The service's published front panel: every level reads it, no restricted one writes it. */
    {"frontPanel.info",            {"YYYYY", "YY--Y", "YY--Y", "YY--Y", "YY--Y", "YY--Y"}},
    {"device.environment",         {"YYYYY", "YY--Y", "YY--Y", "YY--Y", "YY--Y", "YY--Y"}},
    {"users.alice",                {"YYYYY", "Y-Y-Y", "Y-Y-Y", "Y-Y-Y", "Y-Y-Y", "Y-Y-Y"}},
    {"plix.vpn",                   {"YYYYY", "Y---Y", "Y---Y", "Y---Y", "YY--Y", "YY--Y"}},
    {"web.customizedViews.home",   {"YYYYY", "YY--Y", "YY--Y", "YY--Y", "YY--Y", "YY--Y"}},
    {"filter.default",             {"YYYYY", "YY--Y", "YY--Y", "YY--Y", "YY--Y", "YY--Y"}},
    {"network.state",              {"YYYYY", "Y---Y", "Y---Y", "Y---Y", "Y---Y", "Y---Y"}},
    // A suffix rule wins over a later prefix rule ...
    {"users.alice.config",         {"YYYYY", "YY--Y", "YY--Y", "YYYYY", "YY--Y", "YYYYY"}},
    {"users.alice.info",           {"YYYYY", "YY--Y", "YY--Y", "YY--Y", "YY--Y", "YY--Y"}},
    {"plix.device.info",           {"YYYYY", "YY--Y", "YY--Y", "YY--Y", "YY--Y", "YY--Y"}},
    {"plix.vpn.environment",       {"YYYYY", "YY--Y", "YY--Y", "YY--Y", "YY--Y", "YY--Y"}},
    // ... but not over the session rule, which comes first.
    {"session.other.config",       {"YYYYY", "Y---Y", "Y---Y", "Y---Y", "Y---Y", "Y---Y"}},
    // Near misses follow no rule.
    {"networkconfig",              {"YYYYY", "Y---Y", "Y---Y", "Y---Y", "Y---Y", "Y---Y"}},
    {"Users.alice",                {"YYYYY", "Y---Y", "Y---Y", "Y---Y", "Y---Y", "Y---Y"}},
    {"plix",                       {"YYYYY", "Y---Y", "Y---Y", "Y---Y", "Y---Y", "Y---Y"}},
    {"",                           {"YYYYY", "Y---Y", "Y---Y", "Y---Y", "Y---Y", "Y---Y"}},
};
// clang-format on

class DatabaseAccessTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Installed as the default before the first object is made, so that allocations by the
        // library and the tests are counted.
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
        sessionKey_ = CreateString("session.mine");
    }

    void TearDown() override
    {
        // The key has to go before the count, or it would show up as a leak. The default allocator
        // is put back before the test one is released, so it never points at a released object.
        OBRelease(sessionKey_);
        OBAllocatorSetDefault(kOBAllocatorSystemDefault);
        EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator_), 0);
        OBRelease(allocator_);
    }

    OBAllocatorRef allocator_ = nullptr;
    // Owned by the fixture and lent to the objects under test; released in TearDown.
    OBStringRef sessionKey_ = nullptr;
};

TEST_F(DatabaseAccessTest, EveryRuleEveryKindEveryLevelAndOnlyAbsentKeysAreLogged)
{
    StderrCapture log;
    for (size_t level = 0; level < kLevels.size(); level++) {
        // One object answers for the 20 rows at its level, so 6 levels, 20 keys and 5 kinds make
        // 600 checks, and an earlier answer must not influence a later one.
        OBHolder<DatabaseRef> database(CreateDatabaseWithLevel(kLevels[level], sessionKey_));
        for (const AccessRow &row : kTable) {
            OBHolder<OBStringRef> key(CreateString(row.key));
            for (size_t kind = 0; kind < kKinds.size(); kind++) {
                // For "users.alice" at level 0 (index 1) the cell is "Y-Y-Y": kind 2, password, is
                // allowed, while kind 1, read, is refused.
                bool expected = row.cells[level][kind] == 'Y';
                EXPECT_EQ(__DatabaseCheckSecurityLevelForKey(database.get(), key.get(), kKinds[kind]), expected)
                    << "key \"" << row.key << "\", level " << kLevels[level] << ", access kind " << kKinds[kind];
            }
        }
    }
    // Ordinary refusals are silent, and so is the empty key, which counts as a key and not as an
    // absent one.
    EXPECT_EQ(log.text(), "");
}

TEST_F(DatabaseAccessTest, AbsentKeyIsRefusedAndLoggedAtEveryLevelForEveryKind)
{
    StderrCapture log;
    for (DatabaseSecurityLevel level : kLevels) {
        // Level -1 is among them, so even an unrestricted object needs a key.
        OBHolder<DatabaseRef> database(CreateDatabaseWithLevel(level, sessionKey_));
        for (DatabaseAccess kind : kKinds)
            EXPECT_FALSE(__DatabaseCheckSecurityLevelForKey(database.get(), nullptr, kind))
                << "level " << level << ", access kind " << kind;
    }
    // 6 levels times 5 kinds: 30 refusals, each logged once.
    EXPECT_EQ(CountOccurrences(log.text(), kAbsentKeyLine), kLevels.size() * kKinds.size());
}

TEST_F(DatabaseAccessTest, WithoutAnObjectOnlyInternalAccessPasses)
{
    // With no object there is no level to consult, so even a plain read of the key is refused.
    for (DatabaseAccess kind : kKinds)
        EXPECT_EQ(__DatabaseCheckSecurityLevelForKey(nullptr, OBSTR("session.x"), kind),
                  kind == kDatabaseAccessInternal)
            << "access kind " << kind;
}

TEST_F(DatabaseAccessTest, AccessKindsOutsideTheKnownOnesAreRefusedToRestrictedObjects)
{
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0, sessionKey_));
    // Values below and above the known kinds; an unknown one must end in refusal and not fall
    // through to a grant.
    for (DatabaseAccess kind : {-1, 5, 1000}) {
        EXPECT_FALSE(__DatabaseCheckSecurityLevelForKey(guest.get(), OBSTR("network.config"), kind)) << kind;
        // The object's own session key allows all the known kinds in the table, yet that grant
        // does not stretch to an unknown one.
        EXPECT_FALSE(__DatabaseCheckSecurityLevelForKey(guest.get(), sessionKey_, kind)) << kind;
    }
}

TEST_F(DatabaseAccessTest, RestrictedObjectWithoutSessionKeyReachesNoSessionRecord)
{
    // The highest restricted level in the table, so the refusals cannot be blamed on missing bits.
    OBHolder<DatabaseRef> guest(CreateDatabaseWithLevel(0x1C, nullptr));
    EXPECT_FALSE(__DatabaseCheckSecurityLevelForKey(guest.get(), OBSTR("session.mine"), kDatabaseAccessRead));
    // The bare prefix is tried too: a missing session key must not be taken as equal to a session
    // key with nothing after the dot.
    EXPECT_FALSE(__DatabaseCheckSecurityLevelForKey(guest.get(), OBSTR("session."), kDatabaseAccessWrite));
}

} // namespace
