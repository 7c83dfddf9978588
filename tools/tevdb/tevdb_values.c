/*
 * tevdb_values.c - values, keys and sets.
 *
 * Values are read and written through the database client's typed readers
 * and writers, so a value set here is stored exactly as a device program
 * would store it, and "get -t TYPE" shows what such a program reads.
 */
#include "tevdb.h"

#include <stdio.h>
#include <string.h>

/* A key and an optional sub-key, as strings and as the user typed them. */
typedef struct {
    OBStringRef key;
    OBStringRef subKey; /* NULL: the plain value under the key */
    char text[512];     /* "KEY" or "KEY SUBKEY", for messages */
} Address;

static bool AddressParse(const char *key, const char *subKey, Address *address)
{
    memset(address, 0, sizeof *address);
    address->key = TevdbCreateName(key, "key");
    if (address->key == NULL)
        return false;
    if (subKey != NULL) {
        address->subKey = TevdbCreateName(subKey, "sub-key");
        if (address->subKey == NULL) {
            OBRelease(address->key);
            return false;
        }
    }
    snprintf(address->text, sizeof address->text, "%s%s%s", key, subKey ? " " : "", subKey ? subKey : "");
    return true;
}

static void AddressClear(Address *address)
{
    OBRelease(address->key);
    OBRelease(address->subKey);
}

/* After a read or listing gave nothing: the value is missing, or the key
 * holds something else (`otherKind` says what to try). */
static int FailAbsent(TevdbContext *context, const Address *address, const char *otherKind)
{
    if (DatabaseExistsKey(context->database, address->key, address->subKey))
        return TevdbFail(context, "%s: %s", address->text, otherKind);
    return TevdbFail(context, "%s: not found", address->text);
}

/* Ready to act on the address: connected, and the access allowed. */
static bool Prepare(TevdbContext *context, const Address *address, DatabaseAccess access)
{
    return TevdbDatabase(context) != NULL && TevdbCheckAccess(context, address->key, access);
}

/* ---- get, set ---- */

static const char kNoPlainValue[] = "holds no plain value (a hash: give a sub-key; a set: see 'members')";

/* The readers of booleans and numbers give 0 or false for a missing value
 * too: the stored bytes, read first, tell the two apart. */
static int ReadValue(TevdbContext *context, const Address *address, TevdbType type, TevdbValue *value)
{
    DatabaseRef database = context->database;
    memset(value, 0, sizeof *value);
    value->type = type;
    OBDataRef stored = DatabaseCopyDataValue(database, address->key, address->subKey);
    if (stored == NULL)
        return FailAbsent(context, address, kNoPlainValue);
    switch (type) {
    case kTevdbTypeText: value->text = DatabaseCopyStringValue(database, address->key, address->subKey); break;
    case kTevdbTypeBoolean: value->boolean = DatabaseGetBooleanValue(database, address->key, address->subKey); break;
    case kTevdbTypeInteger: value->integer = DatabaseGetIntegerValue(database, address->key, address->subKey); break;
    case kTevdbTypeLong: value->integer = DatabaseGetLongValue(database, address->key, address->subKey); break;
    case kTevdbTypeDouble: value->real = DatabaseGetDoubleValue(database, address->key, address->subKey); break;
    case kTevdbTypeBytes: value->bytes = OBRetain(stored); break;
    }
    OBRelease(stored);
    if (type == kTevdbTypeText && value->text == NULL)
        return TevdbFail(context, "%s: the value is not UTF-8 text (try -t bytes)", address->text);
    return kTevdbSuccess;
}

static bool WriteValue(DatabaseRef database, const Address *address, const TevdbValue *value)
{
    OBStringRef key = address->key, subKey = address->subKey;
    switch (value->type) {
    case kTevdbTypeText: return DatabaseSetValue(database, key, subKey, value->text);
    case kTevdbTypeBoolean: return DatabaseSetBooleanValue(database, key, subKey, value->boolean);
    case kTevdbTypeInteger: return DatabaseSetIntegerValue(database, key, subKey, (int32_t)value->integer);
    case kTevdbTypeLong: return DatabaseSetLongValue(database, key, subKey, value->integer);
    case kTevdbTypeDouble: return DatabaseSetDoubleValue(database, key, subKey, value->real);
    case kTevdbTypeBytes: return DatabaseSetValue(database, key, subKey, value->bytes);
    }
    return false;
}

static void PrintAddress(TevdbRecord *record, const Address *address)
{
    TevdbRecordText(record, "key", address->key);
    TevdbRecordText(record, "subKey", address->subKey);
}

static int RunGet(TevdbContext *context, int argc, char **argv)
{
    TevdbType type;
    Address address;
    if (!TevdbParseType(context->arguments->type, &type) || !AddressParse(argv[0], argc > 1 ? argv[1] : NULL, &address))
        return kTevdbUsage;
    int status = kTevdbFailure;
    TevdbValue value = {0};
    if (Prepare(context, &address, kDatabaseAccessRead))
        status = ReadValue(context, &address, type, &value);
    if (status == kTevdbSuccess && context->arguments->json) {
        TevdbRecord record;
        TevdbRecordBegin(&record, true);
        PrintAddress(&record, &address);
        OBStringRef typeName = OBStringCreateWithCString(NULL, TevdbTypeName(type), kOBStringEncodingUTF8);
        TevdbRecordText(&record, "type", typeName);
        OBRelease(typeName);
        TevdbRecordValue(&record, "value", &value);
        TevdbRecordEnd(&record);
    } else if (status == kTevdbSuccess) {
        TevdbPrintValue(&value);
    }
    TevdbValueClear(&value);
    AddressClear(&address);
    return status;
}

/* set KEY VALUE, or set KEY SUBKEY VALUE. */
static int RunSet(TevdbContext *context, int argc, char **argv)
{
    TevdbType type;
    Address address;
    TevdbValue value;
    if (!TevdbParseType(context->arguments->type, &type))
        return kTevdbUsage;
    if (!TevdbParseValue(type, argv[argc - 1], &value))
        return kTevdbUsage;
    if (!AddressParse(argv[0], argc == 3 ? argv[1] : NULL, &address)) {
        TevdbValueClear(&value);
        return kTevdbUsage;
    }
    int status = kTevdbFailure;
    if (Prepare(context, &address, kDatabaseAccessWrite)) {
        status = WriteValue(context->database, &address, &value)
                     ? kTevdbSuccess
                     : TevdbFail(context, "%s: not written (the key holds another kind of value, or the write was refused)",
                                 address.text);
    }
    TevdbValueClear(&value);
    AddressClear(&address);
    return status;
}

/* ---- del, exists, expire, ttl, rename ---- */

static int DeleteValue(TevdbContext *context, const Address *address)
{
    DatabaseRef database = context->database;
    if (!DatabaseExistsKey(database, address->key, address->subKey))
        return TevdbFail(context, "%s: not found", address->text);
    DatabaseDeleteKey(database, address->key, address->subKey);
    /* The deletion itself reports no outcome. */
    if (DatabaseExistsKey(database, address->key, address->subKey) || !TevdbServerAnswers())
        return TevdbFail(context, "%s: not deleted", address->text);
    return kTevdbSuccess;
}

static int RunDel(TevdbContext *context, int argc, char **argv)
{
    Address address;
    if (!AddressParse(argv[0], argc > 1 ? argv[1] : NULL, &address))
        return kTevdbUsage;
    int status = kTevdbFailure;
    if (Prepare(context, &address, kDatabaseAccessWrite))
        status = DeleteValue(context, &address);
    AddressClear(&address);
    return status;
}

static int RunExists(TevdbContext *context, int argc, char **argv)
{
    Address address;
    if (!AddressParse(argv[0], argc > 1 ? argv[1] : NULL, &address))
        return kTevdbUsage;
    int status = kTevdbFailure;
    if (Prepare(context, &address, kDatabaseAccessExists)) {
        bool exists = DatabaseExistsKey(context->database, address.key, address.subKey);
        if (exists || TevdbServerAnswers()) {
            TevdbRecord record;
            if (context->arguments->json) {
                TevdbRecordBegin(&record, true);
                PrintAddress(&record, &address);
                TevdbRecordBoolean(&record, "exists", exists);
                TevdbRecordEnd(&record);
            } else {
                puts(exists ? "true" : "false");
            }
            status = exists ? kTevdbSuccess : kTevdbFailure;
        } else {
            TevdbFail(context, "%s", address.text);
        }
    }
    AddressClear(&address);
    return status;
}

static int RunExpire(TevdbContext *context, int argc, char **argv)
{
    int32_t seconds = 0;
    if (!TevdbParseInt32(argv[1], "seconds", false, &seconds))
        return kTevdbUsage;
    if (seconds <= 0) {
        TevdbError("seconds must be 1 or more ('del' removes a key at once)");
        return kTevdbUsage;
    }
    Address address;
    if (!AddressParse(argv[0], NULL, &address))
        return kTevdbUsage;
    int status = kTevdbFailure;
    if (Prepare(context, &address, kDatabaseAccessWrite)) {
        if (!DatabaseExistsKey(context->database, address.key, NULL))
            status = TevdbFail(context, "%s: not found", address.text);
        else if (DatabaseSetKeyExpiration(context->database, address.key, seconds) && TevdbServerAnswers())
            status = kTevdbSuccess;
        else
            status = TevdbFail(context, "%s: no expiry set", address.text);
    }
    AddressClear(&address);
    return status;
}

static int RunTtl(TevdbContext *context, int argc, char **argv)
{
    Address address;
    if (!AddressParse(argv[0], NULL, &address))
        return kTevdbUsage;
    int status = kTevdbFailure;
    int64_t seconds = 0;
    if (Prepare(context, &address, kDatabaseAccessRead)) {
        if (DatabaseGetKeyExpiration(context->database, address.key, &seconds))
            status = kTevdbSuccess;
        else
            status = TevdbFail(context, "%s: not found", address.text);
    }
    if (status == kTevdbSuccess) {
        TevdbRecord record;
        if (context->arguments->json) {
            TevdbRecordBegin(&record, true);
            TevdbRecordText(&record, "key", address.key);
            TevdbRecordOptionalNumber(&record, "ttl", seconds >= 0, seconds);
            TevdbRecordEnd(&record);
        } else if (seconds >= 0) {
            printf("%lld\n", (long long)seconds);
        } else {
            puts("none");
        }
    }
    AddressClear(&address);
    return status;
}

static int RenameKey(TevdbContext *context, const Address *from, const Address *to)
{
    DatabaseRef database = context->database;
    if (!DatabaseExistsKey(database, from->key, NULL))
        return TevdbFail(context, "%s: not found", from->text);
    if (!context->arguments->force && DatabaseExistsKey(database, to->key, NULL)) {
        TevdbError("%s: exists (--force replaces it)", to->text);
        return kTevdbFailure;
    }
    if (!DatabaseRenameKey(database, from->key, to->key))
        return TevdbFail(context, "%s: not renamed", from->text);
    return kTevdbSuccess;
}

static int RunRename(TevdbContext *context, int argc, char **argv)
{
    Address from, to;
    if (!AddressParse(argv[0], NULL, &from))
        return kTevdbUsage;
    if (!AddressParse(argv[1], NULL, &to)) {
        AddressClear(&from);
        return kTevdbUsage;
    }
    int status = kTevdbFailure;
    if (Prepare(context, &from, kDatabaseAccessWrite) && TevdbCheckAccess(context, to.key, kDatabaseAccessWrite))
        status = RenameKey(context, &from, &to);
    AddressClear(&to);
    AddressClear(&from);
    return status;
}

/* ---- keys, subkeys, members, add-member, remove-member ---- */

static int RunKeys(TevdbContext *context, int argc, char **argv)
{
    OBStringRef pattern = TevdbCreateName(argc > 0 ? argv[0] : "*", "pattern");
    if (pattern == NULL)
        return kTevdbUsage;
    int status = kTevdbFailure;
    OBArrayRef keys = NULL;
    if (TevdbDatabase(context) != NULL) {
        if (DatabaseCopyListOfKeys(context->database, pattern, &keys)) {
            TevdbPrintList(keys, context->arguments->json);
            status = kTevdbSuccess;
        } else {
            status = TevdbFail(context, "the keys could not be listed");
        }
    }
    OBRelease(keys);
    OBRelease(pattern);
    return status;
}

typedef bool (*ListFunction)(DatabaseRef database, OBStringRef key, OBArrayRef *outList);

/* A missing key lists as empty in Redis: here it is "not found". */
static int ListOfKey(TevdbContext *context, char *key, ListFunction list, const char *otherKind)
{
    Address address;
    if (!AddressParse(key, NULL, &address))
        return kTevdbUsage;
    int status = kTevdbFailure;
    OBArrayRef names = NULL;
    if (Prepare(context, &address, kDatabaseAccessRead)) {
        if (!DatabaseExistsKey(context->database, address.key, NULL))
            status = TevdbFail(context, "%s: not found", address.text);
        else if (!list(context->database, address.key, &names))
            status = TevdbFail(context, "%s: %s", address.text, otherKind);
        else
            status = kTevdbSuccess;
    }
    if (status == kTevdbSuccess)
        TevdbPrintList(names, context->arguments->json);
    OBRelease(names);
    AddressClear(&address);
    return status;
}

static int RunSubKeys(TevdbContext *context, int argc, char **argv)
{
    return ListOfKey(context, argv[0], DatabaseCopyListOfSubKeys, "holds no hash");
}

static int RunMembers(TevdbContext *context, int argc, char **argv)
{
    return ListOfKey(context, argv[0], DatabaseGetSetMembers, "holds no set");
}

static bool IsMember(DatabaseRef database, OBStringRef key, OBStringRef member)
{
    OBArrayRef members = NULL;
    bool found = false;
    if (DatabaseGetSetMembers(database, key, &members)) {
        for (OBIndex i = 0; i < OBArrayGetCount(members) && !found; i++)
            found = OBEqual(OBArrayGetValueAtIndex(members, i), member);
    }
    OBRelease(members);
    return found;
}

static int ChangeMember(TevdbContext *context, char **argv, bool add)
{
    Address address;
    if (!AddressParse(argv[0], NULL, &address))
        return kTevdbUsage;
    OBStringRef member = TevdbCreateName(argv[1], "member");
    if (member == NULL) {
        AddressClear(&address);
        return kTevdbUsage;
    }
    int status = kTevdbFailure;
    if (Prepare(context, &address, kDatabaseAccessWrite)) {
        DatabaseRef database = context->database;
        if (!add && !IsMember(database, address.key, member))
            status = TevdbFail(context, "%s: '%s' is no member", address.text, argv[1]);
        else if (add ? DatabaseAddToSet(database, address.key, member)
                     : DatabaseRemoveFromSet(database, address.key, member))
            status = kTevdbSuccess;
        else
            status = TevdbFail(context, "%s: holds no set", address.text);
    }
    OBRelease(member);
    AddressClear(&address);
    return status;
}

static int RunAddMember(TevdbContext *context, int argc, char **argv)
{
    return ChangeMember(context, argv, true);
}

static int RunRemoveMember(TevdbContext *context, int argc, char **argv)
{
    return ChangeMember(context, argv, false);
}

/* ---- The table ---- */

const TevdbCommand kTevdbValueCommands[] = {
    {NULL, "get", 1, 2, kTevdbOptionType, RunGet, "KEY [SUBKEY] [-t TYPE]", "print a value",
     "Reads the value with the client's reader for TYPE (text by default), so it\n"
     "shows what a device program reading that type gets: \"-t boolean\" is true\n"
     "only for \"TRUE\" in any case, \"-t integer\" reads the leading digits, ...\n"
     "With a SUBKEY the value is the field of the hash under KEY.  Exit status 1\n"
     "when there is no such value.\n"},
    {NULL, "set", 2, 3, kTevdbOptionType, RunSet, "KEY [SUBKEY] VALUE [-t TYPE]", "store a value",
     "Stores VALUE with the client's writer for TYPE: text as UTF-8, booleans as\n"
     "\"TRUE\"/\"FALSE\" (give true/false, 1/0, yes/no or on/off), numbers in decimal,\n"
     "bytes given in hexadecimal.  A value that does not fit its type (an integer\n"
     "out of range, a double that is not finite, text that is not UTF-8) is refused\n"
     "with exit status 2 and nothing is written.\n"},
    {NULL, "del", 1, 2, 0, RunDel, "KEY [SUBKEY]", "delete a key, or one field of a hash", NULL},
    {NULL, "exists", 1, 2, 0, RunExists, "KEY [SUBKEY]", "print true or false; exit status 0 or 1", NULL},
    {NULL, "expire", 2, 2, 0, RunExpire, "KEY SECONDS", "let a key expire after SECONDS", NULL},
    {NULL, "ttl", 1, 1, 0, RunTtl, "KEY", "print a key's time to live in seconds, or none", NULL},
    {NULL, "rename", 2, 2, kTevdbOptionForce, RunRename, "KEY NEWKEY [-f]", "rename a key",
     "Refuses to replace an existing NEWKEY unless -f (--force) is given.\n"},
    {NULL, "keys", 0, 1, 0, RunKeys, "[PATTERN]", "list keys matching a pattern (* by default)",
     "PATTERN is a Redis glob pattern: * any text, ? one character, [abc] a set.\n"
     "Through a session only the keys it may read are listed.\n"},
    {NULL, "subkeys", 1, 1, 0, RunSubKeys, "KEY", "list the sub-keys of a hash", NULL},
    {NULL, "members", 1, 1, 0, RunMembers, "KEY", "list the members of a set", NULL},
    {NULL, "add-member", 2, 2, 0, RunAddMember, "KEY MEMBER", "add a member to a set", NULL},
    {NULL, "remove-member", 2, 2, 0, RunRemoveMember, "KEY MEMBER", "remove a member from a set", NULL},
};
const size_t kTevdbValueCommandCount = sizeof kTevdbValueCommands / sizeof kTevdbValueCommands[0];
