// SPDX-License-Identifier: MIT
/*
 * The database client fed arbitrary stored bytes through a real
 * redis-server (one, started by the fuzzer in a temporary directory and
 * reached over its own Unix socket): the typed readers and the reply
 * mapping (bulk strings, nil, integers, arrays, status and error replies),
 * password records of any content checked against any candidate, sets,
 * lists, counters, key patterns and session keys made from the input.
 *
 * Properties: bytes stored come back unchanged as data; a password set
 * with any method checks true for itself, through a restricted object
 * on a user record too; a guest's listing, matched by
 * the library, lists what the server's matching lists of the names the
 * guest may read.
 */
#include "FuzzSupport.h"
#include "RedisServer.h"

#include "../src/Common/DatabasePrivate.h"
#include <Common/Database.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

/* Keys every input may touch; cleared before each. */
enum { kHash, kPlain, kSet, kList, kCounter, kUser, kKeyCount };

OBStringRef Key(int which)
{
    switch (which) {
    case kHash: return OBSTR("fuzz.hash");
    case kPlain: return OBSTR("fuzz.plain");
    case kSet: return OBSTR("fuzz.set");
    case kList: return OBSTR("fuzz.list");
    case kUser: return OBSTR("users.fuzz");
    default: return OBSTR("fuzz.counter");
    }
}

RedisServer *gServer;

bool StartServerOnce()
{
    OBInitialize();
    TevInitialize();
    gServer = new RedisServer();
    if (!gServer->start())
        std::abort();
    OBHolder<OBStringRef> path(FuzzCreateString(gServer->socketPath()));
    OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
    if (!connection)
        std::abort();
    __DatabaseSetRedisConnection(connection.get());
    std::atexit([] {
        _DatabaseFinalizeModule();
        delete gServer;
    });
    return true;
}

void ClearKeys()
{
    const OBTypeRef arguments[] = {OBSTR("DEL"), Key(kHash),    Key(kPlain), Key(kSet),
                                   Key(kList),   Key(kCounter), Key(kUser)};
    OBRelease(TevRedisConnectionSendCommand(DatabaseGetRedisConnection(), 7, arguments));
}

/* Every typed reader on one stored value; the data reader must give the bytes back. */
void ReadEveryWay(DatabaseRef db, OBStringRef key, OBStringRef subKey, const std::string *stored)
{
    (void)DatabaseGetBooleanValue(db, key, subKey);
    (void)DatabaseGetIntegerValue(db, key, subKey);
    (void)DatabaseGetLongValue(db, key, subKey);
    (void)DatabaseGetDoubleValue(db, key, subKey);
    OBHolder<OBStringRef> text(DatabaseCopyStringValue(db, key, subKey));
    OBHolder<OBNumberRef> number(DatabaseCopyNumberValue(db, key, subKey));
    OBHolder<OBDataRef> data(DatabaseCopyDataValue(db, key, subKey));
    if (stored != nullptr)
        FUZZ_CHECK(data && FuzzDataBytes(data.get()) == *stored);
    const OBTypeID kinds[] = {
        0, OBStringGetTypeID(), OBNumberGetTypeID(), OBBooleanGetTypeID(), OBDataGetTypeID(), OBArrayGetTypeID()};
    for (OBTypeID kind : kinds) {
        OBHolder<OBTypeRef> value(DatabaseCopyTypeValue(db, key, subKey, kind));
        (void)value;
    }
    (void)DatabaseExistsKey(db, key, subKey);
}

void StoredBytes(DatabaseRef db, FuzzInput &in)
{
    std::string bytes = in.bytes();
    OBHolder<OBDataRef> data(FuzzCreateData(bytes));
    OBHolder<OBStringRef> field(FuzzCreateString(in.bytes()));
    OBStringRef subKey = field ? field.get() : OBSTR("value");
    FUZZ_CHECK(DatabaseSetValue(db, Key(kHash), subKey, data.get()));
    ReadEveryWay(db, Key(kHash), subKey, &bytes);
    FUZZ_CHECK(DatabaseSetValue(db, Key(kPlain), nullptr, data.get()));
    ReadEveryWay(db, Key(kPlain), nullptr, &bytes);
    /* A hash read as a plain value and the other way round: error replies. */
    ReadEveryWay(db, Key(kHash), nullptr, nullptr);
    ReadEveryWay(db, Key(kPlain), subKey, nullptr);
}

void PasswordRecord(DatabaseRef db, FuzzInput &in)
{
    OBHolder<OBStringRef> prefix(FuzzCreateString(in.bytes()));
    std::string prefixText =
        prefix ? std::string(OBStringGetCStringPtr(prefix.get(), kOBStringEncodingUTF8) ?: "") : std::string();
    std::string base = prefix ? prefixText + "." : std::string();
    static const char *const kMethods[] = {"kDatabasePasswordMethodPlain", "kDatabasePasswordMethodCrypt",
                                           "kDatabasePasswordMethodCryptMd5", "kDatabasePasswordMethodSHA256"};
    /* A record of any bytes: method (one of the known names, or any text), salt, value. */
    std::string method = in.byte() & 1 ? std::string(kMethods[in.byte() % 4]) : in.bytes();
    const std::pair<std::string, std::string> fields[] = {
        {base + "method", method}, {base + "salt", in.bytes()}, {base + "crypt", in.bytes()}};
    for (const auto &[name, value] : fields) {
        OBHolder<OBStringRef> subKey(FuzzCreateString(name));
        OBHolder<OBDataRef> data(FuzzCreateData(value));
        if (subKey) {
            DatabaseSetValue(db, Key(kHash), subKey.get(), data.get());
            DatabaseSetValue(db, Key(kUser), subKey.get(), data.get());
        }
    }
    OBHolder<OBStringRef> candidate(FuzzCreateString(in.bytes()));
    (void)DatabaseCheckPassword(db, Key(kHash), prefix.get(), candidate.get());
    (void)DatabaseCheckPassword(db, Key(kHash), prefix.get(), nullptr);
    /* Through a restricted object a user record's fields come back from
     * the login throttle's script instead. */
    OBHolder<DatabaseRef> guest(DatabaseCreate(nullptr));
    __DatabaseMutable(guest.get())->securityLevel = 0;
    (void)DatabaseCheckPassword(guest.get(), Key(kUser), prefix.get(), candidate.get());

    /* Set, then check: always true for the password itself. */
    if (!candidate)
        return;
    static const OBStringRef kMethodObjects[] = {kDatabasePasswordMethodPlain, kDatabasePasswordMethodCrypt,
                                                 kDatabasePasswordMethodCryptMd5, kDatabasePasswordMethodSHA256};
    OBStringRef chosen = kMethodObjects[in.byte() % 4];
    DatabaseSetPassword(db, Key(kHash), prefix.get(), candidate.get(), chosen);
    FUZZ_CHECK(DatabaseCheckPassword(db, Key(kHash), prefix.get(), candidate.get()));
    DatabaseSetPassword(db, Key(kUser), prefix.get(), candidate.get(), chosen);
    FUZZ_CHECK(DatabaseCheckPassword(guest.get(), Key(kUser), prefix.get(), candidate.get()));
}

std::vector<std::string> SortedTexts(OBArrayRef array)
{
    std::vector<std::string> texts;
    for (OBIndex i = 0; array != nullptr && i < OBArrayGetCount(array); i++) {
        auto name = static_cast<OBStringRef>(OBArrayGetValueAtIndex(array, i));
        texts.emplace_back(OBStringGetCStringPtr(name, kOBStringEncodingUTF8) ?: "");
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

/* The names under "filter.fuzz.", which a guest may read; removed after. */
void RemoveGuestNames(DatabaseRef db)
{
    OBArrayRef names = nullptr;
    if (!DatabaseCopyListOfKeys(db, OBSTR("filter.fuzz.*"), &names))
        return;
    for (OBIndex i = 0; i < OBArrayGetCount(names); i++)
        DatabaseDeleteKey(db, static_cast<OBStringRef>(OBArrayGetValueAtIndex(names, i)), nullptr);
    OBRelease(names);
}

/* A guest's pattern is matched by the library, never by the server: of
 * the names the guest may read, it must list those the server's own
 * matching lists (an unrestricted object's pattern is sent as given).
 * Bytes beyond ASCII in a set are compared as unsigned here; an x86
 * server compares them as signed, so only the rest is compared. */
void GuestListing(DatabaseRef db, FuzzInput &in)
{
    for (int i = in.byte() % 4; i > 0; i--) {
        OBHolder<OBStringRef> name(FuzzCreateString("filter.fuzz." + in.bytes()));
        if (name)
            DatabaseSetValue(db, name.get(), nullptr, OBSTR("x"));
    }
    std::string patternBytes = in.bytes();
    OBHolder<OBStringRef> pattern(FuzzCreateString(patternBytes));
    OBHolder<DatabaseRef> guest(DatabaseCreate(nullptr));
    __DatabaseMutable(guest.get())->securityLevel = 0;
    OBArrayRef guestNames = nullptr, serverNames = nullptr;
    bool listed = pattern && DatabaseCopyListOfKeys(guest.get(), pattern.get(), &guestNames);
    if (listed && DatabaseCopyListOfKeys(db, pattern.get(), &serverNames) &&
        std::all_of(patternBytes.begin(), patternBytes.end(), [](char c) { return (c & 0x80) == 0; })) {
        OBHolder<OBMutableArrayRef> readable(OBArrayCreateMutable(nullptr, 0, &kOBTypeArrayCallBacks));
        for (OBIndex i = 0; readable && i < OBArrayGetCount(serverNames); i++) {
            auto name = static_cast<OBStringRef>(OBArrayGetValueAtIndex(serverNames, i));
            if (__DatabaseCheckSecurityLevelForKey(guest.get(), name, kDatabaseAccessRead))
                OBArrayAppendValue(readable.get(), name);
        }
        FUZZ_CHECK(SortedTexts(guestNames) == SortedTexts(readable.get()));
    }
    OBRelease(guestNames);
    OBRelease(serverNames);
    RemoveGuestNames(db);
}

void Collections(DatabaseRef db, FuzzInput &in)
{
    int count = in.byte() % 6;
    for (int i = 0; i < count; i++) {
        OBHolder<OBDataRef> member(FuzzCreateData(in.bytes()));
        DatabaseAddToSet(db, Key(kSet), member.get());
        DatabasePushTypeValue(db, Key(kList), member.get());
        OBHolder<OBStringRef> field(FuzzCreateString(in.bytes()));
        if (field)
            DatabaseSetValue(db, Key(kHash), field.get(), member.get());
    }
    OBArrayRef members = nullptr;
    if (DatabaseGetSetMembers(db, Key(kSet), &members))
        OBRelease(members);
    OBArrayRef subKeys = nullptr;
    if (DatabaseCopyListOfSubKeys(db, Key(kHash), &subKeys))
        OBRelease(subKeys);
    OBHolder<OBStringRef> pattern(FuzzCreateString("fuzz." + in.bytes()));
    OBArrayRef keys = nullptr;
    if (pattern && DatabaseCopyListOfKeys(db, pattern.get(), &keys))
        OBRelease(keys);
    OBHolder<OBTypeRef> popped(DatabaseCopyPoppedTypeValue(db, Key(kList)));
    (void)popped;
    /* A counter over whatever is stored there: integer or error replies. */
    OBHolder<OBDataRef> start(FuzzCreateData(in.bytes()));
    DatabaseSetValue(db, Key(kCounter), nullptr, start.get());
    OBHolder<OBNumberRef> counted(DatabaseIncrValue(db, Key(kCounter)));
    (void)counted;
    OBHolder<OBDataRef> member(FuzzCreateData(in.bytes()));
    DatabaseRemoveFromSet(db, Key(kSet), member.get());
    ReadEveryWay(db, Key(kSet), nullptr, nullptr); /* a set read as a value */
    GuestListing(db, in);
}

void Session(FuzzInput &in)
{
    OBHolder<OBStringRef> sessionId(FuzzCreateString(in.bytes()));
    OBHolder<DatabaseRef> db(DatabaseCreateWithSession(nullptr, sessionId.get()));
    if (!db)
        return;
    OBHolder<OBStringRef> key(FuzzCreateString(in.bytes()));
    ReadEveryWay(db.get(), key.get(), nullptr, nullptr);
    OBStringRef id = nullptr;
    if (DatabaseCopySessionId(db.get(), &id))
        OBRelease(id);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool started = StartServerOnce();
    (void)started;
    FuzzLeakCheck leakCheck;
    FuzzInput in(data, size);
    ClearKeys();
    OBHolder<DatabaseRef> db(DatabaseCreate(nullptr));
    switch (in.byte() % 4) {
    case 0: StoredBytes(db.get(), in); break;
    case 1: PasswordRecord(db.get(), in); break;
    case 2: Collections(db.get(), in); break;
    default: Session(in); break;
    }
    return 0;
}
