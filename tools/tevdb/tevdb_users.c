/* SPDX-License-Identifier: MIT */
/*
 * tevdb_users.c - user accounts and their passwords, through User... and
 * the client's password records.
 */
#include "tevdb.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

/* Carries out the user subcommands: accounts are added, listed, shown, unlocked, given a level and
   removed, and their passwords set, checked and changed. The table at the end names a Run function
   for each subcommand. Add and list open the database themselves; the others parse their options
   and hand an action to WithAccount, which passes a level or method through the info pointer.
   Actions that change an account read the result back before they report success. A new password
   is stored first and then compared through a separate unrestricted object, so the two steps must
   name the same password record. */
typedef TevdbNamedKey Account; /* the user name, and its user ID as the key */

/* Else the library's reason ("Unable to find user by ID") is reported. */
static bool AccountFound(TevdbContext *context, const Account *account, int *outStatus)
{
    /* The error belongs to this function, and TevdbFailWithError has to use it before the release.
       The release runs when the user was found too, with error possibly still NULL. */
    OBErrorRef error = NULL;
    bool found = UserFind(context->database, account->name, NULL, &error);
    if (!found)
        *outStatus = TevdbFailWithError(context, account->text, error);
    OBRelease(error);
    return found;
}

/* The prefix turns the name "anna" into the key "users.anna". The session commands use this kind
   as well, to parse the user of a login and to turn a stored user ID back into a name. */
const TevdbKeyKind kTevdbUserKind = {"user name", "users.", AccountFound};

/* The access named here differs by command: read for show, write for unlock, set-level and remove,
   and the password access for the three password commands. info may point into the caller's frame,
   as the level of set-level does, so it must not be kept after the call. */
static int WithAccount(TevdbContext *context, const char *name, DatabaseAccess access, TevdbNamedKeyAction act,
                       const void *info)
{
    return TevdbWithNamedKey(context, &kTevdbUserKind, name, access, act, info);
}

/* Setting and checking both take the prefix from here. If they differed, CheckStored would look at
   another record than the one SetPassword wrote. PrintAccount reads the field "password.method",
   which begins with the same word. */
static OBStringRef PasswordPrefix(void)
{
    return OBSTR("password");
}

/* ---- Password methods ---- */

typedef struct {
    const char *name;
    /* A pointer to the library's variable, not its value: in C a static table can be initialized
       with the address of such a variable but not with what it holds. */
    const OBStringRef *method;
} MethodName;

/* The names are repeated in ParseMethod's message and in the help of passwd and show, so a new
   entry has to be added there too. */
static const MethodName kMethodNames[] = {
    {"sha256", &kDatabasePasswordMethodSHA256},
    {"crypt-md5", &kDatabasePasswordMethodCryptMd5},
    {"crypt", &kDatabasePasswordMethodCrypt},
    {"plain", &kDatabasePasswordMethodPlain},
};
enum { kMethodCount = sizeof kMethodNames / sizeof kMethodNames[0] };

/* NULL name: the library's default (UserSetPassword's method). */
static bool ParseMethod(const char *name, OBStringRef *outMethod)
{
    *outMethod = NULL;
    /* True with a NULL method means that no method was asked for; an unknown name gives false. The
       caller must look at the return value, since the method is NULL in both cases. */
    if (name == NULL)
        return true;
    for (size_t i = 0; i < kMethodCount; i++) {
        if (strcmp(name, kMethodNames[i].name) == 0) {
            *outMethod = *kMethodNames[i].method;
            return true;
        }
    }
    TevdbError("unknown password method '%s' (sha256, crypt-md5, crypt or plain)", name);
    return false;
}

/* The short name of a stored method text; the text itself when unknown. */
static OBStringRef CreateMethodName(OBStringRef stored)
{
    /* An account without a password has no stored method: NULL skips the comparisons and goes
       straight to the last line. */
    for (size_t i = 0; stored != NULL && i < kMethodCount; i++) {
        if (OBEqual(stored, *kMethodNames[i].method))
            return OBStringCreateWithCString(NULL, kMethodNames[i].name, kOBStringEncodingUTF8);
    }
    /* The caller releases the result in either case: a known method gives a new string, an unknown
       one a further reference to the stored text. */
    return OBRetain(stored);
}

/* ---- add, list, show, set-level, remove ---- */

/* A user ID ending like a configuration, info or environment key falls
 * under that key's access rule, not the users' one: a guest session could
 * read its password record.  New accounts may not have such names. */
static bool NameIsSafe(const char *name)
{
    static const char *const kRuleSuffixes[] = {".config", ".info", ".environment"};
    size_t length = strlen(name);
    for (size_t i = 0; i < sizeof kRuleSuffixes / sizeof kRuleSuffixes[0]; i++) {
        size_t suffix = strlen(kRuleSuffixes[i]);
        /* The length is compared first because the subtraction is unsigned: "bob" less the 7
           characters of ".config" would wrap to a huge offset. For "anna.info" the lengths are 9
           and 5, so the comparison starts at offset 4 and matches. */
        if (length >= suffix && strcmp(name + length - suffix, kRuleSuffixes[i]) == 0) {
            TevdbError("a user name may not end in '%s': the account would fall under that key's access rule",
                       kRuleSuffixes[i]);
            return false;
        }
    }
    return true;
}

/* argv[0] is read without looking at argc: the table's limits of one argument at least and at most
   must hold before this runs. WithAccount is of no use here, since it looks for an account that
   already exists. */
static int RunUserAdd(TevdbContext *context, int argc, char **argv)
{
    Account account;
    /* The suffix is checked first, so a refused name leaves nothing to clear. Both checks come
       before the database is opened. */
    if (!NameIsSafe(argv[0]) || !TevdbNamedKeyParse(argv[0], &kTevdbUserKind, &account))
        return kTevdbUsage;
    int status = kTevdbFailure;
    if (TevdbDatabase(context) != NULL && TevdbCheckAccess(context, account.key, kDatabaseAccessWrite)) {
        DatabaseRef database = context->database;
        /* An existing account is reported and left as it is, with the status still at failure. A
           new one counts as added only when UserAdd succeeds and the key is then found. */
        if (UserFind(database, account.name, NULL, NULL))
            TevdbError("user '%s' exists", account.text);
        else if (UserAdd(database, account.name, NULL) && UserExists(database, account.key, NULL))
            status = kTevdbSuccess;
        else
            status = TevdbFail(context, "user '%s' not added", account.text);
    }
    TevdbNamedKeyClear(&account);
    return status;
}

/* The names of the accounts: keys "users.*" that hold a "username".  NULL
 * after a message. */
static OBArrayRef CreateUserNames(TevdbContext *context, OBArrayRef keys)
{
    OBMutableArrayRef names = OBArrayCreateMutable(NULL, 0, &kOBTypeArrayCallBacks);
    if (names == NULL)
        TevdbOutOfMemory();
    /* The loop does not run when the array could not be made, and NULL is returned after the
       message. */
    for (OBIndex i = 0; names != NULL && i < OBArrayGetCount(keys); i++) {
        OBStringRef key = OBArrayGetValueAtIndex(keys, i);
        bool account = false;
        /* The return value tells whether an answer came, and account whether the field is there.
           Without an answer the whole list is given up, as a shorter list would look complete. */
        if (!DatabaseReadKeyExists(context->database, key, OBSTR("username"), &account)) {
            TevdbNoAnswer(context);
            OBRelease(names);
            return NULL;
        }
        if (!account)
            continue;
        OBStringRef name = TevdbCreateNameOfKey(key, &kTevdbUserKind);
        /* Appending reports no outcome, so the count is compared. If it is 3 before and still 3
           afterwards, either the name could not be made or the array could not grow; both end as
           out of memory. */
        OBIndex before = OBArrayGetCount(names);
        if (name != NULL)
            OBArrayAppendValue(names, name);
        OBRelease(name);
        if (OBArrayGetCount(names) == before) {
            TevdbOutOfMemory();
            OBRelease(names);
            return NULL;
        }
    }
    return names;
}

static int RunUserList(TevdbContext *context, int argc, char **argv)
{
    if (TevdbDatabase(context) == NULL)
        return kTevdbFailure;
    OBArrayRef keys = NULL;
    if (!DatabaseCopyListOfKeys(context->database, OBSTR("users.*"), &keys))
        return TevdbFail(context, "the users could not be listed");
    OBArrayRef names = CreateUserNames(context, keys);
    if (names != NULL)
        TevdbPrintList(names, context->arguments->json);
    OBRelease(names);
    OBRelease(keys);
    /* No accounts at all is still a success: the array is then empty, not NULL. */
    return names != NULL ? kTevdbSuccess : kTevdbFailure;
}

/* An absolute time of the library as UTC text ("2026-12-17T11:04:05Z"). */
static OBStringRef CreateTimeText(double absoluteTime)
{
    /* The library counts seconds from its own epoch; adding that epoch's distance from 1970 gives
       Unix time. The cast drops the fraction of a second. */
    time_t unixTime = (time_t)(absoluteTime + kOBAbsoluteTimeIntervalSince1970);
    struct tm utc;
    char text[32];
    /* The text of a four-digit year takes 20 characters and the terminating zero, which fits into
       32 bytes. A time that cannot be converted gives NULL without a message, unlike a string that
       cannot be made. */
    if (gmtime_r(&unixTime, &utc) == NULL || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        return NULL;
    OBStringRef string = OBStringCreateWithCString(NULL, text, kOBStringEncodingUTF8);
    if (string == NULL)
        TevdbOutOfMemory();
    return string;
}

/* Shown only while failed checks are counted: "failures", the time of the
 * last one, and while checks fail at once, the end of the lock. */
static void RecordLoginFailures(TevdbRecord *record, const UserLoginFailures *state)
{
    if (state->failures <= 0)
        return;
    TevdbRecordNumber(record, "failures", state->failures);
    OBStringRef last = CreateTimeText(state->lastFailure);
    TevdbRecordText(record, "lastFailure", last);
    OBRelease(last);
    /* lockedUntil is read only while the user is locked. */
    if (state->locked) {
        OBStringRef until = CreateTimeText(state->lockedUntil);
        TevdbRecordText(record, "lockedUntil", until);
        OBRelease(until);
    }
}

/* Every field is read before the record is printed: a read that got no
 * answer ends the command with nothing shown. */
static int PrintAccount(TevdbContext *context, const Account *account, const void *info)
{
    DatabaseRef database = context->database;
    OBStringRef stored = NULL;
    int32_t level = 0;
    UserLoginFailures failures;
    /* TevdbReadText has given its own message when it fails, so TevdbNoAnswer is called only for
       the two reads that follow. */
    if (!TevdbReadText(context, account->key, OBSTR("password.method"), &stored))
        return kTevdbFailure;
    if (!UserReadSecurityLevel(database, account->key, &level) ||
        !UserGetLoginFailures(database, account->key, &failures)) {
        OBRelease(stored);
        return TevdbNoAnswer(context);
    }
    OBStringRef method = CreateMethodName(stored);
    /* A NULL method is an error only when a method was stored. With none stored the account has no
       password, and the record is still printed. */
    if (stored != NULL && method == NULL) {
        OBRelease(stored);
        TevdbOutOfMemory();
        return kTevdbFailure;
    }
    TevdbRecord record;
    TevdbRecordBegin(&record, context->arguments->json);
    TevdbRecordText(&record, "name", account->name);
    TevdbRecordText(&record, "id", account->key);
    TevdbRecordNumber(&record, "level", level);
    TevdbRecordText(&record, "password", method);
    RecordLoginFailures(&record, &failures);
    TevdbRecordEnd(&record);
    OBRelease(method);
    OBRelease(stored);
    return kTevdbSuccess;
}

static int RunUserShow(TevdbContext *context, int argc, char **argv)
{
    return WithAccount(context, argv[0], kDatabaseAccessRead, PrintAccount, NULL);
}

static int Unlock(TevdbContext *context, const Account *account, const void *info)
{
    UserLoginFailures state;
    /* The count is read back after the reset and must be 0. The server is asked last, so that a
       connection lost meanwhile is not taken for success. */
    if (UserResetLoginFailures(context->database, account->key) &&
        UserGetLoginFailures(context->database, account->key, &state) && state.failures == 0 && TevdbServerAnswers())
        return kTevdbSuccess;
    return TevdbFail(context, "user '%s': the failed checks were not cleared", account->text);
}

static int RunUserUnlock(TevdbContext *context, int argc, char **argv)
{
    return WithAccount(context, argv[0], kDatabaseAccessWrite, Unlock, NULL);
}

static int SetLevel(TevdbContext *context, const Account *account, const void *info)
{
    /* info points to the number in RunUserSetLevel's frame, whereas SetPassword gets the string
       reference itself as info. */
    int32_t level = *(const int32_t *)info;
    UserSetSecurityLevel(context->database, account->key, level);
    /* The setter reports no outcome: read it back. */
    if (UserGetSecurityLevel(context->database, account->key, NULL) == level)
        return kTevdbSuccess;
    return TevdbFail(context, "user '%s': the level was not stored", account->text);
}

static int RunUserSetLevel(TevdbContext *context, int argc, char **argv)
{
    int32_t level = 0;
    /* The level is parsed before the account is looked up, so a malformed number is a usage error
       whether or not the user exists. */
    if (!TevdbParseInt32(argv[1], "level", true, &level))
        return kTevdbUsage;
    return WithAccount(context, argv[0], kDatabaseAccessWrite, SetLevel, &level);
}

static int Remove(TevdbContext *context, const Account *account, const void *info)
{
    UserRemove(context->database, account->key);
    /* A lost connection could also make the user seem absent, so the absence counts only if the
       server still answers. */
    if (!UserExists(context->database, account->key, NULL) && TevdbServerAnswers())
        return kTevdbSuccess;
    return TevdbFail(context, "user '%s' not removed", account->text);
}

static int RunUserRemove(TevdbContext *context, int argc, char **argv)
{
    return WithAccount(context, argv[0], kDatabaseAccessWrite, Remove, NULL);
}

/* ---- Passwords ---- */

static OBStringRef CreateNewPassword(TevdbContext *context, int *outStatus)
{
    OBStringRef password =
        TevdbCreatePassword(context->arguments, context->arguments->password, "New password", true, outStatus);
    /* A line holding only a newline is read as an empty password, not as the end of input, so it
       gets this far. The status is success by then and has to be overwritten. */
    if (password != NULL && OBStringGetLength(password) == 0) {
        TevdbError("an empty password is refused");
        OBRelease(password);
        *outStatus = kTevdbUsage;
        return NULL;
    }
    return password;
}

/* Setting reports no outcome: the new password must check.  The tool
 * compares it itself, unrestricted: through a session it would be one more
 * check of the user, refused while a guesser keeps the user locked. */
static int CheckStored(TevdbContext *context, const Account *account, OBStringRef password)
{
    DatabaseRef unrestricted = DatabaseCreate(NULL);
    if (unrestricted == NULL) {
        TevdbOutOfMemory();
        return kTevdbFailure;
    }
    /* True only if the stored record matches the password just given, so an older password left in
       place is reported as not stored. */
    bool stored = DatabaseCheckPassword(unrestricted, account->key, PasswordPrefix(), password);
    OBRelease(unrestricted);
    if (stored)
        return kTevdbSuccess;
    return TevdbFail(context, "user '%s': the password was not stored", account->text);
}

/* A session sets only the password of its own user; say so before any
 * password is asked for. */
static bool MaySetPassword(TevdbContext *context, const Account *account)
{
    DatabaseRef database = context->database;
    if (DatabaseGetSecurityLevel(database) == kDatabaseSecurityLevelUnrestricted)
        return true;
    OBStringRef userId = NULL;
    /* The IDs are compared only when somebody is logged in. A session of "users.anna" may set the
       password of "users.anna" but not that of "users.bob"; a guest session may set none. */
    bool own = DatabaseCopySessionAuthUserId(database, &userId, NULL) && OBEqual(userId, account->key);
    OBRelease(userId);
    if (!own)
        TevdbError("refused: a session sets only its own user's password ('user change-password' takes the old one)");
    return own;
}

/* `info`: the method, or NULL for the library's default. */
static int SetPassword(TevdbContext *context, const Account *account, const void *info)
{
    OBStringRef method = info;
    if (!MaySetPassword(context, account))
        return kTevdbFailure;
    /* Needs no first value: TevdbCreatePassword writes the status before it does anything else. */
    int status;
    OBStringRef password = CreateNewPassword(context, &status);
    if (password == NULL)
        return status;
    /* Without a method the library's user function picks its default. A chosen method is written
       straight to the password record, and the database is then asked to save. */
    if (method == NULL) {
        UserSetPassword(context->database, account->key, password, NULL);
    } else {
        /* With crypt, "password1" and "password2" would match each other, as they share their
           first 8 bytes. */
        if (OBEqual(method, kDatabasePasswordMethodCrypt))
            TevdbWarning("the crypt method uses only the first 8 bytes of a password");
        DatabaseSetPassword(context->database, account->key, PasswordPrefix(), password, method);
        DatabaseSave(context->database);
    }
    status = CheckStored(context, account, password);
    OBRelease(password);
    return status;
}

static int RunUserPasswd(TevdbContext *context, int argc, char **argv)
{
    /* Refers to one of the library's constants or is NULL, so it is not released. */
    OBStringRef method;
    if (!ParseMethod(context->arguments->method, &method))
        return kTevdbUsage;
    return WithAccount(context, argv[0], kDatabaseAccessPassword, SetPassword, method);
}

static int CheckPassword(TevdbContext *context, const Account *account, const void *info)
{
    int status;
    OBStringRef password =
        TevdbCreatePassword(context->arguments, context->arguments->password, "Password", false, &status);
    if (password == NULL)
        return status;
    OBErrorRef error = NULL;
    /* A wrong password and a check that could not be made both come back as false; the error
       carries the reason. */
    status = UserCheckPassword(context->database, account->key, password, &error)
                 ? kTevdbSuccess
                 : TevdbFailWithError(context, account->text, error);
    OBRelease(error);
    OBRelease(password);
    return status;
}

static int RunUserCheck(TevdbContext *context, int argc, char **argv)
{
    return WithAccount(context, argv[0], kDatabaseAccessPassword, CheckPassword, NULL);
}

static int ChangePassword(TevdbContext *context, const Account *account, const void *info)
{
    int status;
    /* The old password has to be asked for first: each call takes one line of standard input and
       leaves the next one unread for the new password. */
    OBStringRef old =
        TevdbCreatePassword(context->arguments, context->arguments->oldPassword, "Old password", false, &status);
    if (old == NULL)
        return status;
    OBStringRef password = CreateNewPassword(context, &status);
    OBErrorRef error = NULL;
    /* When no new password was given, both branches are passed over and the status keeps the
       reason from CreateNewPassword. There is no early return because the old password must still
       be released. */
    if (password != NULL && !UserChangePassword(context->database, account->key, old, password, &error))
        status = TevdbFailWithError(context, account->text, error);
    else if (password != NULL)
        status = CheckStored(context, account, password);
    OBRelease(error);
    OBRelease(password);
    OBRelease(old);
    return status;
}

static int RunUserChangePassword(TevdbContext *context, int argc, char **argv)
{
    return WithAccount(context, argv[0], kDatabaseAccessPassword, ChangePassword, NULL);
}

/* ---- The table ---- */

const TevdbCommand kTevdbUserCommands[] = {
    {"user", "add", 1, 1, 0, RunUserAdd, "NAME", "add an account (no level, no password yet)",
     "The account's record is the hash \"users.NAME\".  A name ending in \".config\",\n"
     "\".info\" or \".environment\" is refused: such a record would fall under the access\n"
     "rule of those keys.\n"},
    {"user", "list", 0, 0, 0, RunUserList, "", "list the accounts' names", NULL},
    {"user", "show", 1, 1, 0, RunUserShow, "NAME", "print an account: name, id, level, password method",
     "The password method is sha256, crypt-md5, crypt or plain, or none without a\n"
     "password.  The level is the 32-bit security level a session of the user gets.\n"
     "While failed password checks are counted: \"failures\", \"lastFailure\" (UTC) and,\n"
     "while checks at a restricted level fail at once, \"lockedUntil\": 5 failures,\n"
     "each within 15 minutes of the one before, lock the user until 15 minutes after\n"
     "the last, each further one twice as long, at most a day; the count is kept\n"
     "until a day after the lock ended.  Checks by this tool without --session or\n"
     "--user are never refused; they count, and a match clears the count.\n"},
    {"user", "unlock", 1, 1, 0, RunUserUnlock, "NAME", "clear the count of failed password checks",
     "The user's password checks are compared again at once.\n"},
    {"user", "set-level", 2, 2, 0, RunUserSetLevel, "NAME LEVEL", "set the security level",
     "LEVEL is a 32-bit signed number, decimal or 0x hexadecimal: -1 allows every\n"
     "access; bits 0x0C together allow writing \".config\" keys; bit 0x10 reading\n"
     "\"plix.\" keys.\n"},
    {"user", "passwd", 1, 1, kTevdbOptionPassword | kTevdbOptionMethod, RunUserPasswd,
     "NAME [-m METHOD] [--password-stdin]", "set a password",
     "METHOD is sha256 (what the library uses by default), crypt-md5, crypt (only\n"
     "the first 8 bytes count) or plain (the library stores it as sha256).  On a\n"
     "terminal the new password is asked for twice.  An empty password is refused.\n"
     "The database is asked to save itself afterwards.\n" TEVDB_PASSWORD_SOURCES_HELP},
    {"user", "check", 1, 1, kTevdbOptionPassword, RunUserCheck, "NAME [--password-stdin]",
     "check a password: exit status 0 if it matches, 1 if not", TEVDB_PASSWORD_SOURCES_HELP},
    {"user", "change-password", 1, 1, kTevdbOptionPassword | kTevdbOptionOldPassword, RunUserChangePassword,
     "NAME [--password-stdin]", "change a password, given the old one",
     "The old password first, then the new one (asked for twice on a terminal; with\n"
     "--password-stdin the first line is the old password, the second the new one;\n"
     "--old-password VALUE and --password VALUE give them on the command line).\n"
     "The new password is stored with the library's default method.\n"},
    {"user", "remove", 1, 1, 0, RunUserRemove, "NAME", "remove an account with its password", NULL},
};
const size_t kTevdbUserCommandCount = sizeof kTevdbUserCommands / sizeof kTevdbUserCommands[0];
