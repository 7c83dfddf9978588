/*
 * The database client fed arbitrary stored bytes through a real
 * redis-server (one, started by the fuzzer in a temporary directory and
 * reached over its own Unix socket): the typed readers and the reply
 * mapping (bulk strings, nil, integers, arrays, status and error replies),
 * password records of any content checked against any candidate, sets,
 * lists, counters, key patterns and session keys made from the input.
 *
 * Properties: bytes stored come back unchanged as data; a password set
 * with any method checks true for itself.
 */
#include "FuzzSupport.h"
#include "RedisServer.h"

#include "../src/Common/DatabasePrivate.h"
#include <Common/Database.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <memory>

namespace {

/* Keys every input may touch; cleared before each. */
const OBStringRef kKeys[] = {OBSTR("fuzz.hash"), OBSTR("fuzz.plain"), OBSTR("fuzz.set"), OBSTR("fuzz.list"),
                             OBSTR("fuzz.counter")};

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
    const OBTypeRef arguments[] = {OBSTR("DEL"), kKeys[0], kKeys[1], kKeys[2], kKeys[3], kKeys[4]};
    OBRelease(TevRedisConnectionSendCommand(DatabaseGetRedisConnection(), 6, arguments));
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
    const OBTypeID kinds[] = {0, OBStringGetTypeID(), OBNumberGetTypeID(), OBBooleanGetTypeID(), OBDataGetTypeID(),
                              OBArrayGetTypeID()};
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
    FUZZ_CHECK(DatabaseSetValue(db, kKeys[0], subKey, data.get()));
    ReadEveryWay(db, kKeys[0], subKey, &bytes);
    FUZZ_CHECK(DatabaseSetValue(db, kKeys[1], nullptr, data.get()));
    ReadEveryWay(db, kKeys[1], nullptr, &bytes);
    /* A hash read as a plain value and the other way round: error replies. */
    ReadEveryWay(db, kKeys[0], nullptr, nullptr);
    ReadEveryWay(db, kKeys[1], subKey, nullptr);
}

void PasswordRecord(DatabaseRef db, FuzzInput &in)
{
    OBHolder<OBStringRef> prefix(FuzzCreateString(in.bytes()));
    std::string prefixText = prefix ? std::string(OBStringGetCStringPtr(prefix.get(), kOBStringEncodingUTF8) ?: "")
                                    : std::string();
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
        if (subKey)
            DatabaseSetValue(db, kKeys[0], subKey.get(), data.get());
    }
    OBHolder<OBStringRef> candidate(FuzzCreateString(in.bytes()));
    (void)DatabaseCheckPassword(db, kKeys[0], prefix.get(), candidate.get());
    (void)DatabaseCheckPassword(db, kKeys[0], prefix.get(), nullptr);

    /* Set, then check: always true for the password itself. */
    if (!candidate)
        return;
    static const OBStringRef kMethodObjects[] = {kDatabasePasswordMethodPlain, kDatabasePasswordMethodCrypt,
                                                 kDatabasePasswordMethodCryptMd5, kDatabasePasswordMethodSHA256};
    OBStringRef chosen = kMethodObjects[in.byte() % 4];
    DatabaseSetPassword(db, kKeys[0], prefix.get(), candidate.get(), chosen);
    FUZZ_CHECK(DatabaseCheckPassword(db, kKeys[0], prefix.get(), candidate.get()));
}

void Collections(DatabaseRef db, FuzzInput &in)
{
    int count = in.byte() % 6;
    for (int i = 0; i < count; i++) {
        OBHolder<OBDataRef> member(FuzzCreateData(in.bytes()));
        DatabaseAddToSet(db, kKeys[2], member.get());
        DatabasePushTypeValue(db, kKeys[3], member.get());
        OBHolder<OBStringRef> field(FuzzCreateString(in.bytes()));
        if (field)
            DatabaseSetValue(db, kKeys[0], field.get(), member.get());
    }
    OBArrayRef members = nullptr;
    if (DatabaseGetSetMembers(db, kKeys[2], &members))
        OBRelease(members);
    OBArrayRef subKeys = nullptr;
    if (DatabaseCopyListOfSubKeys(db, kKeys[0], &subKeys))
        OBRelease(subKeys);
    OBHolder<OBStringRef> pattern(FuzzCreateString("fuzz." + in.bytes()));
    OBArrayRef keys = nullptr;
    if (pattern && DatabaseCopyListOfKeys(db, pattern.get(), &keys))
        OBRelease(keys);
    OBHolder<OBTypeRef> popped(DatabaseCopyPoppedTypeValue(db, kKeys[3]));
    (void)popped;
    /* A counter over whatever is stored there: integer or error replies. */
    OBHolder<OBDataRef> start(FuzzCreateData(in.bytes()));
    DatabaseSetValue(db, kKeys[4], nullptr, start.get());
    OBHolder<OBNumberRef> counted(DatabaseIncrValue(db, kKeys[4]));
    (void)counted;
    OBHolder<OBDataRef> member(FuzzCreateData(in.bytes()));
    DatabaseRemoveFromSet(db, kKeys[2], member.get());
    ReadEveryWay(db, kKeys[2], nullptr, nullptr); /* a set read as a value */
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

}  // namespace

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
