/* SPDX-License-Identifier: MIT */
/*
 * tevdb_values.c - values, keys and sets.
 *
 * Values are read and written through the database client's typed readers
 * and writers, so a value set here is stored exactly as a device program
 * would store it, and "get -t TYPE" shows what such a program reads.
 */
#include "tevdb.h"

#include <Common/Event.h>

#include <stdio.h>
#include <string.h>

/* A key and an optional sub-key, as strings and as the user typed them. */
typedef struct {
    /* AddressParse creates both references and AddressClear releases them, so an Address that
       parsed successfully owns them until it is cleared. */
    OBStringRef key;
    OBStringRef subKey; /* NULL: the plain value under the key */
    /* Used for messages only: database calls take key and subKey, so text that is cut to fit this
       buffer cannot redirect a read or write. */
    char text[512];     /* "KEY" or "KEY SUBKEY", for messages */
} Address;

/* On success the caller must call AddressClear. On failure nothing is left to release, and callers
   return kTevdbUsage without clearing. */
static bool AddressParse(const char *key, const char *subKey, Address *address)
{
    /* Zeroing leaves subKey NULL when none was given, and the database calls take that NULL as the
       request for the plain value. */
    memset(address, 0, sizeof *address);
    address->key = TevdbCreateName(key, "key");
    if (address->key == NULL)
        return false;
    if (subKey != NULL) {
        address->subKey = TevdbCreateName(subKey, "sub-key");
        if (address->subKey == NULL) {
            /* The key already exists at this point, and callers do not clear an address that
               failed to parse, so it has to be released here. */
            OBRelease(address->key);
            return false;
        }
    }
    /* "cfg" with sub-key "mode" gives "cfg mode", and "cfg" alone gives "cfg". Anything past 511
       bytes is cut, still with a terminating zero. */
    snprintf(address->text, sizeof address->text, "%s%s%s", key, subKey ? " " : "", subKey ? subKey : "");
    return true;
}

static void AddressClear(Address *address)
{
    /* Call this once per parsed address: the pointers are not reset, so a second call would
       release the same references again. */
    OBRelease(address->key);
    OBRelease(address->subKey);
}

/* After a read or listing gave nothing: the value is missing, or the key
 * holds something else (`otherKind` says what to try). */
static int FailAbsent(TevdbContext *context, const Address *address, const char *otherKind)
{
    /* The caller has already failed to read or list the address, so if it still exists, it must
       hold another kind of value. That is why this test selects otherKind over "not found". */
    if (DatabaseExistsKey(context->database, address->key, address->subKey))
        return TevdbFail(context, "%s: %s", address->text, otherKind);
    return TevdbFail(context, "%s: not found", address->text);
}

/* The work of one command, run by WithAddress once context->database is connected and access to
   the address's key is granted. The address is only lent and is released after the action returns.
   What info points to is agreed between each Run function and its action: a TevdbType for
   GetValue, an int32_t for Expire, a second Address for RenameTo. The result becomes the command's
   status. */
typedef int (*AddressAction)(TevdbContext *context, const Address *address, const void *info);

/* KEY [SUBKEY] checked, then, connected and with the access allowed, the
 * action. */
static int WithAddress(TevdbContext *context, const char *key, const char *subKey, DatabaseAccess access,
                       AddressAction act, const void *info)
{
    Address address;
    /* Parsing comes before connecting, so an unusable name ends as a usage error without involving
       the database. */
    if (!AddressParse(key, subKey, &address))
        return kTevdbUsage;
    /* This status stands when connecting or the access check fails, because the action, which
       would replace it, is then not run. */
    int status = kTevdbFailure;
    /* The order matters: TevdbDatabase comes first because the access check and the actions need
       the connection, and the actions use context->database without testing it. The action runs
       only if both succeed. */
    if (TevdbDatabase(context) != NULL && TevdbCheckAccess(context, address.key, access))
        status = act(context, &address, info);
    /* Reached whether or not the action ran, so each successfully parsed address is released
       exactly once. */
    AddressClear(&address);
    return status;
}

/* The arguments start after the command name: "get cfg mode" arrives with argc 2, "cfg" at 0 and
   "mode" at 1. With argc 1 the result is NULL, meaning no sub-key. */
static const char *SubKeyArgument(int argc, char **argv, int at)
{
    return argc > at ? argv[at] : NULL;
}

/* ---- get, set ---- */

static const char kNoPlainValue[] = "holds no plain value (a hash: give a sub-key; a set: see 'members')";

/* The readers of booleans and numbers give 0 or false for a missing value
 * too: the stored bytes, read first, tell the two apart. */
static int ReadValue(TevdbContext *context, const Address *address, TevdbType type, TevdbValue *value)
{
    DatabaseRef database = context->database;
    /* GetValue clears the value even after a failed read, so it must be zeroed before the first
       return. */
    memset(value, 0, sizeof *value);
    value->type = type;
    /* This read does not depend on the requested type. NULL here means there is nothing to read as
       any type, while a stored "0" passes on to the typed reader. */
    OBDataRef stored = DatabaseCopyDataValue(database, address->key, address->subKey);
    if (stored == NULL)
        return FailAbsent(context, address, kNoPlainValue);
    switch (type) {
    case kTevdbTypeText: value->text = DatabaseCopyStringValue(database, address->key, address->subKey); break;
    case kTevdbTypeBoolean: value->boolean = DatabaseGetBooleanValue(database, address->key, address->subKey); break;
    case kTevdbTypeInteger: value->integer = DatabaseGetIntegerValue(database, address->key, address->subKey); break;
    /* Integer and long share the integer field; only the reader called differs, and value->type
       records which one was used. */
    case kTevdbTypeLong: value->integer = DatabaseGetLongValue(database, address->key, address->subKey); break;
    case kTevdbTypeDouble: value->real = DatabaseGetDoubleValue(database, address->key, address->subKey); break;
    /* The value takes its own reference, so the release of stored below leaves the bytes alive
       until TevdbValueClear. */
    case kTevdbTypeBytes: value->bytes = OBRetain(stored); break;
    }
    OBRelease(stored);
    /* The bytes were found above, so NULL text means they could not be converted rather than that
       the value is missing. Without this test the caller would go on to print a NULL string. */
    if (type == kTevdbTypeText && value->text == NULL)
        return TevdbFail(context, "%s: the value is not UTF-8 text (try -t bytes)", address->text);
    return kTevdbSuccess;
}

/* The writer is chosen by value->type, which must match the field that TevdbParseValue filled. The
   result is false when the client reports that nothing was written. */
static bool WriteValue(DatabaseRef database, const Address *address, const TevdbValue *value)
{
    OBStringRef key = address->key, subKey = address->subKey;
    switch (value->type) {
    case kTevdbTypeText: return DatabaseSetValue(database, key, subKey, value->text);
    case kTevdbTypeBoolean: return DatabaseSetBooleanValue(database, key, subKey, value->boolean);
    /* The parsed number is held in a wider field shared with long. The cast relies on
       TevdbParseValue having already refused an integer that does not fit 32 bits. */
    case kTevdbTypeInteger: return DatabaseSetIntegerValue(database, key, subKey, (int32_t)value->integer);
    case kTevdbTypeLong: return DatabaseSetLongValue(database, key, subKey, value->integer);
    case kTevdbTypeDouble: return DatabaseSetDoubleValue(database, key, subKey, value->real);
    case kTevdbTypeBytes: return DatabaseSetValue(database, key, subKey, value->bytes);
    }
    /* Reached only if type matches none of the cases. Leaving out a default lets compilers warn
       when a new type is added without a writer. */
    return false;
}

/* Leaves the record open: the caller adds its own fields and must then call TevdbRecordEnd.
   Sharing this start gives "get" and "exists" the same leading fields. */
static void BeginAddressRecord(TevdbRecord *record, const Address *address)
{
    TevdbRecordBegin(record, true);
    TevdbRecordText(record, "key", address->key);
    TevdbRecordText(record, "subKey", address->subKey);
}

static int GetValue(TevdbContext *context, const Address *address, const void *info)
{
    /* Points at a local variable of RunGet, which stays valid because WithAddress calls the action
       before it returns. */
    TevdbType type = *(const TevdbType *)info;
    TevdbValue value;
    int status = ReadValue(context, address, type, &value);
    if (status == kTevdbSuccess && context->arguments->json) {
        TevdbRecord record;
        BeginAddressRecord(&record, address);
        OBStringRef typeName = OBStringCreateWithCString(NULL, TevdbTypeName(type), kOBStringEncodingUTF8);
        TevdbRecordText(&record, "type", typeName);
        OBRelease(typeName);
        TevdbRecordValue(&record, "value", &value);
        TevdbRecordEnd(&record);
    } else if (status == kTevdbSuccess) {
        TevdbPrintValue(&value);
    }
    /* Runs after a failed read too, which works because ReadValue zeroes the value before anything
       can fail. */
    TevdbValueClear(&value);
    return status;
}

static int RunGet(TevdbContext *context, int argc, char **argv)
{
    TevdbType type;
    /* An unknown type is refused before the key is parsed or a connection is made. */
    if (!TevdbParseType(context->arguments->type, &type))
        return kTevdbUsage;
    return WithAddress(context, argv[0], SubKeyArgument(argc, argv, 1), kDatabaseAccessRead, GetValue, &type);
}

static int SetValue(TevdbContext *context, const Address *address, const void *info)
{
    /* The writer returns one false for several causes, so the message below names both likely ones
       instead of picking one. */
    if (WriteValue(context->database, address, info))
        return kTevdbSuccess;
    return TevdbFail(context, "%s: not written (the key holds another kind of value, or the write was refused)",
                     address->text);
}

/* set KEY VALUE, or set KEY SUBKEY VALUE. */
static int RunSet(TevdbContext *context, int argc, char **argv)
{
    TevdbType type;
    TevdbValue value;
    /* The value is the last argument in both forms: argv[1] in "set cfg on" (argc 2), argv[2] in
       "set cfg mode on" (argc 3). It is parsed before connecting, so a value that does not fit its
       type never reaches the database. */
    if (!TevdbParseType(context->arguments->type, &type) || !TevdbParseValue(type, argv[argc - 1], &value))
        return kTevdbUsage;
    /* Only with three arguments is argv[1] a sub-key; with two it is the value itself, so
       SubKeyArgument would give the wrong answer here. */
    int status = WithAddress(context, argv[0], argc == 3 ? argv[1] : NULL, kDatabaseAccessWrite, SetValue, &value);
    TevdbValueClear(&value);
    return status;
}

/* ---- del, exists, expire, ttl, rename ---- */

static int DeleteValue(TevdbContext *context, const Address *address, const void *info)
{
    DatabaseRef database = context->database;
    /* Checked beforehand because the test after the deletion cannot tell a key that was removed
       from one that never existed. */
    if (!DatabaseExistsKey(database, address->key, address->subKey))
        return TevdbFail(context, "%s: not found", address->text);
    /* Success is worked out afterwards from two facts: the key is gone, and the server still
       answers. The second is needed because a "does not exist" result alone is not taken as proof
       when the connection may have been lost. */
    DatabaseDeleteKey(database, address->key, address->subKey);
    /* The deletion itself reports no outcome. */
    if (DatabaseExistsKey(database, address->key, address->subKey) || !TevdbServerAnswers())
        return TevdbFail(context, "%s: not deleted", address->text);
    return kTevdbSuccess;
}

static int RunDel(TevdbContext *context, int argc, char **argv)
{
    return WithAddress(context, argv[0], SubKeyArgument(argc, argv, 1), kDatabaseAccessWrite, DeleteValue, NULL);
}

static int PrintExists(TevdbContext *context, const Address *address, const void *info)
{
    bool exists = false;
    /* This variant returns the success of the query apart from the answer, so a lost connection is
       reported as such and not printed as "false". */
    if (!DatabaseReadKeyExists(context->database, address->key, address->subKey, &exists))
        return TevdbNoAnswer(context);
    if (context->arguments->json) {
        TevdbRecord record;
        BeginAddressRecord(&record, address);
        TevdbRecordBoolean(&record, "exists", exists);
        TevdbRecordEnd(&record);
    } else {
        puts(exists ? "true" : "false");
    }
    /* A missing key is printed as an ordinary answer but still gives the failure status, so
       scripts can test the status without reading the output. */
    return exists ? kTevdbSuccess : kTevdbFailure;
}

static int RunExists(TevdbContext *context, int argc, char **argv)
{
    /* Asks for the exists access rather than read, so the check made is for exactly what the
       command reveals. */
    return WithAddress(context, argv[0], SubKeyArgument(argc, argv, 1), kDatabaseAccessExists, PrintExists, NULL);
}

static int Expire(TevdbContext *context, const Address *address, const void *info)
{
    /* An expiry applies to the whole key, never to one field of a hash, hence the NULL sub-key.
       The check separates a missing key from a refused expiry. */
    if (!DatabaseExistsKey(context->database, address->key, NULL))
        return TevdbFail(context, "%s: not found", address->text);
    /* Both must hold: the client's reported success counts only if the server still answers
       afterwards. */
    if (DatabaseSetKeyExpiration(context->database, address->key, *(const int32_t *)info) && TevdbServerAnswers())
        return kTevdbSuccess;
    return TevdbFail(context, "%s: no expiry set", address->text);
}

static int RunExpire(TevdbContext *context, int argc, char **argv)
{
    int32_t seconds = 0;
    if (!TevdbParseInt32(argv[1], "seconds", false, &seconds))
        return kTevdbUsage;
    /* Zero and negative numbers parse correctly as 32-bit integers, so they need this separate
       test. 1 is the smallest accepted value. */
    if (seconds <= 0) {
        TevdbError("seconds must be 1 or more ('del' removes a key at once)");
        return kTevdbUsage;
    }
    return WithAddress(context, argv[0], NULL, kDatabaseAccessWrite, Expire, &seconds);
}

static int PrintTtl(TevdbContext *context, const Address *address, const void *info)
{
    /* A negative result means that the key exists without an expiry: 90 prints "90", 0 prints "0"
       and -1 prints "none". A missing key is reported through the false return instead. */
    int64_t seconds = 0;
    if (!DatabaseGetKeyExpiration(context->database, address->key, &seconds))
        return TevdbFail(context, "%s: not found", address->text);
    if (context->arguments->json) {
        TevdbRecord record;
        TevdbRecordBegin(&record, true);
        TevdbRecordText(&record, "key", address->key);
        /* Uses the same seconds >= 0 test as the plain output, so both forms agree on when there
           is a time to live. */
        TevdbRecordOptionalNumber(&record, "ttl", seconds >= 0, seconds);
        TevdbRecordEnd(&record);
    } else if (seconds >= 0) {
        printf("%lld\n", (long long)seconds);
    } else {
        puts("none");
    }
    return kTevdbSuccess;
}

static int RunTtl(TevdbContext *context, int argc, char **argv)
{
    return WithAddress(context, argv[0], NULL, kDatabaseAccessRead, PrintTtl, NULL);
}

/* The device's events list, oldest first, as tevfleet will send it. */
static int RunEvents(TevdbContext *context, int argc, char **argv)
{
    /* The key is fixed and there is no address to parse, so this command connects and checks
       access itself, in the same order as WithAddress. */
    DatabaseRef database = TevdbDatabase(context);
    if (database == NULL)
        return kTevdbFailure;
    if (!TevdbCheckAccess(context, kEventListKey, kDatabaseAccessRead))
        return kTevdbFailure;
    OBArrayRef events = NULL;
    if (!EventCopyList(database, &events))
        return TevdbFail(context, "%s: holds no list", "fleet.events.info");
    TevdbPrintEvents(events, context->arguments->json);
    OBRelease(events);
    return kTevdbSuccess;
}

static int RenameTo(TevdbContext *context, const Address *from, const void *info)
{
    const Address *to = info;
    DatabaseRef database = context->database;
    /* WithAddress has checked write access for the old key only. The new key is written as well,
       so it needs its own check before anything is changed. */
    if (!TevdbCheckAccess(context, to->key, kDatabaseAccessWrite))
        return kTevdbFailure;
    /* Tested before the target, so a missing source is reported as "not found" even when NEWKEY
       exists. */
    if (!DatabaseExistsKey(database, from->key, NULL))
        return TevdbFail(context, "%s: not found", from->text);
    /* With --force the target is not looked up at all, and the rename replaces whatever it holds. */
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
    Address to;
    /* The second address is parsed here because WithAddress handles only one. It must outlive that
       call, which hands it to RenameTo as info. */
    if (!AddressParse(argv[1], NULL, &to))
        return kTevdbUsage;
    int status = WithAddress(context, argv[0], NULL, kDatabaseAccessWrite, RenameTo, &to);
    /* Needed even when WithAddress rejects the first key, since this address was already parsed by
       then. */
    AddressClear(&to);
    return status;
}

/* ---- keys, subkeys, members, add-member, remove-member ---- */

static int RunKeys(TevdbContext *context, int argc, char **argv)
{
    /* Without an argument the pattern is "*", which matches every key. */
    OBStringRef pattern = TevdbCreateName(argc > 0 ? argv[0] : "*", "pattern");
    if (pattern == NULL)
        return kTevdbUsage;
    int status = kTevdbFailure;
    OBArrayRef keys = NULL;
    /* A pattern names no single key, so there is no TevdbCheckAccess here; for a session, the
       listing itself is limited to the keys it may read. */
    if (TevdbDatabase(context) != NULL) {
        if (DatabaseCopyListOfKeys(context->database, pattern, &keys)) {
            TevdbPrintList(keys, context->arguments->json);
            /* An empty list is a success too: a pattern that matches nothing is not an error. */
            status = kTevdbSuccess;
        } else if (DatabaseGetSecurityLevel(context->database) != kDatabaseSecurityLevelUnrestricted) {
            /* The pattern limits apply only to a restricted session, so they are mentioned only
               when the security level shows one. An unrestricted connection gets the plain message
               below. */
            status = TevdbFail(context,
                               "the keys could not be listed (through a session: a pattern of at most %d bytes, "
                               "every [ closed)",
                               (int)kDatabaseListingPatternMaxBytes);
        } else {
            status = TevdbFail(context, "the keys could not be listed");
        }
    }
    /* keys is still NULL here if the connection or the listing failed. */
    OBRelease(keys);
    OBRelease(pattern);
    return status;
}

/* Lets PrintListOfKey serve both hashes and sets: the client function that lists the names, paired
   with the message for a key of another kind. */
typedef struct {
    /* Returns false when the key cannot be listed as this kind. On success the caller releases the
       list. */
    bool (*list)(DatabaseRef database, OBStringRef key, OBArrayRef *outList);
    const char *otherKind;
} Listing;

static const Listing kSubKeys = {DatabaseCopyListOfSubKeys, "holds no hash"};
static const Listing kMembers = {DatabaseGetSetMembers, "holds no set"};

/* A missing key lists as empty in Redis: here it is "not found". */
static int PrintListOfKey(TevdbContext *context, const Address *address, const void *info)
{
    const Listing *listing = info;
    OBArrayRef names = NULL;
    if (!DatabaseExistsKey(context->database, address->key, NULL))
        return TevdbFail(context, "%s: not found", address->text);
    /* The key was just found to exist, so a failure here is reported as the wrong kind of value,
       not as a missing key. */
    if (!listing->list(context->database, address->key, &names))
        return TevdbFail(context, "%s: %s", address->text, listing->otherKind);
    TevdbPrintList(names, context->arguments->json);
    OBRelease(names);
    return kTevdbSuccess;
}

static int RunSubKeys(TevdbContext *context, int argc, char **argv)
{
    return WithAddress(context, argv[0], NULL, kDatabaseAccessRead, PrintListOfKey, &kSubKeys);
}

static int RunMembers(TevdbContext *context, int argc, char **argv)
{
    return WithAddress(context, argv[0], NULL, kDatabaseAccessRead, PrintListOfKey, &kMembers);
}

/* Fetches the whole set and compares the members one by one, stopping at the first match, so the
   cost grows with the size of the set. A set that cannot be read gives false, the same as a
   missing member. */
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

static int AddMember(TevdbContext *context, const Address *address, const void *member)
{
    /* Unlike PrintListOfKey, this makes no existence check first, so a missing key is not refused
       here; the client's result alone decides. */
    if (DatabaseAddToSet(context->database, address->key, member))
        return kTevdbSuccess;
    return TevdbFail(context, "%s: holds no set", address->text);
}

static int RemoveMember(TevdbContext *context, const Address *address, const void *member)
{
    /* Tested first so that removing something absent is reported as a failure. A missing key or
       one that holds no set also ends here, because IsMember returns false for both. */
    if (!IsMember(context->database, address->key, member)) {
        char text[512];
        /* TevdbText is given this local buffer to work in, so the message must be formatted before
           the function returns. */
        return TevdbFail(context, "%s: '%s' is no member", address->text, TevdbText(member, text, sizeof text));
    }
    if (DatabaseRemoveFromSet(context->database, address->key, member))
        return kTevdbSuccess;
    return TevdbFail(context, "%s: holds no set", address->text);
}

/* The shared part of both commands: argv[0] is the key, argv[1] the member, and change is either
   AddMember or RemoveMember. The member travels as info and stays owned here, so it is released
   after the action whatever the outcome. */
static int ChangeMember(TevdbContext *context, char **argv, AddressAction change)
{
    OBStringRef member = TevdbCreateName(argv[1], "member");
    if (member == NULL)
        return kTevdbUsage;
    int status = WithAddress(context, argv[0], NULL, kDatabaseAccessWrite, change, member);
    OBRelease(member);
    return status;
}

static int RunAddMember(TevdbContext *context, int argc, char **argv)
{
    return ChangeMember(context, argv, AddMember);
}

static int RunRemoveMember(TevdbContext *context, int argc, char **argv)
{
    return ChangeMember(context, argv, RemoveMember);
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
     "Through a session only the keys it may read are listed, and PATTERN is at\n"
     "most 256 bytes with every [ closed: it is matched by tevdb, never sent.\n"},
    {NULL, "subkeys", 1, 1, 0, RunSubKeys, "KEY", "list the sub-keys of a hash", NULL},
    {NULL, "members", 1, 1, 0, RunMembers, "KEY", "list the members of a set", NULL},
    {NULL, "add-member", 2, 2, 0, RunAddMember, "KEY MEMBER", "add a member to a set", NULL},
    {NULL, "remove-member", 2, 2, 0, RunRemoveMember, "KEY MEMBER", "remove a member from a set", NULL},
    {NULL, "events", 0, 0, 0, RunEvents, "", "list the device's events, oldest first",
     "The events the service wrote for the fleet (\"fleet.events.info\") that tevfleet\n"
     "has not yet had taken by the broker: one JSON object a line, with its seq, its\n"
     "Unix time and the event's name and fields.  A \"dropped\" event first counts\n"
     "those that the list's bound (the newest 200) lost.  With --json, one array of\n"
     "the events' texts.  Every session may read them.\n"},
};
/* Computed from the array, so adding or removing a table row needs no change here. */
const size_t kTevdbValueCommandCount = sizeof kTevdbValueCommands / sizeof kTevdbValueCommands[0];
