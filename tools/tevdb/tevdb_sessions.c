/* SPDX-License-Identifier: MIT */
/*
 * tevdb_sessions.c - login sessions: records "session." + id, made and
 * changed through objects bound to them, as the device's programs do.
 */
#include "tevdb.h"

#include <stdio.h>
#include <string.h>

/* Carries out the four session commands listed in the table at the end. A Run... function sorts
   out the arguments; for a session that must exist it calls WithSession, which passes the id, the
   access wanted and an action to TevdbWithNamedKey together with SessionFound as the existence
   check. Login and logout both end in SetAuthUser, which binds a second object to the session and
   reads the result back. Create and a show without id work on the database directly, after
   TevdbDatabase has returned one. */
typedef TevdbNamedKey Session; /* the id, and "session." + id as the key */

/* Binding an object to a session that has no record would make one: the
 * commands that bind ask first. */
static bool SessionFound(TevdbContext *context, const Session *session, int *outStatus)
{
    /* No field is named, so the question is about the record as a whole. Only a refusal writes
       outStatus. */
    if (DatabaseExistsKey(context->database, session->key, NULL))
        return true;
    *outStatus = TevdbFail(context, "no session '%s'", session->text);
    return false;
}

/* The id "abc" stands for the record "session.abc". The same kind serves `create`, which only
   parses with it and so never runs SessionFound: there a missing record is what is wanted. */
const TevdbKeyKind kTevdbSessionKind = {"session id", "session.", SessionFound};

enum { kSessionIdLength = 32 };

bool TevdbSessionIdIsWellFormed(TevdbContext *context, const char *text)
{
    bool wellFormed = strlen(text) == kSessionIdLength;
    for (size_t i = 0; wellFormed && i < kSessionIdLength; i++)
        wellFormed = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
    if (!wellFormed)
        TevdbError("%s: '%s' is no session id: one is %d lowercase hexadecimal characters", context->command, text,
                   (int)kSessionIdLength);
    return wellFormed;
}

/* `info` is handed on untouched for `act` to interpret; it may point into the caller's stack,
   since the action's status comes back as the result of this very call. */
static int WithSession(TevdbContext *context, const char *id, DatabaseAccess access, TevdbNamedKeyAction act,
                       const void *info)
{
    return TevdbWithNamedKey(context, &kTevdbSessionKind, id, access, act, info);
}

/* The client binds an object at level 0 when the binding got no reply;
 * tevdb acts through no such object. */
DatabaseRef TevdbCreateBoundToSession(TevdbContext *context, OBStringRef id, const char *subject)
{
    DatabaseRef database = DatabaseCreate(NULL);
    if (database == NULL) {
        TevdbOutOfMemory();
        return NULL;
    }
    OBErrorRef error = NULL;
    if (!DatabaseBindSession(database, id, &error)) {
        TevdbFailWithError(context, subject, error);
        OBRelease(error);
        OBRelease(database);
        return NULL;
    }
    return database;
}

/* ---- create ---- */

static void PrintSessionId(TevdbContext *context, OBStringRef id)
{
    TevdbRecord record;
    /* As JSON the id is a field, {"id":"abc"}. Plain, a record would print "id abc"; the bare
       value "abc" can be taken by a script as it is. */
    if (context->arguments->json) {
        TevdbRecordBegin(&record, true);
        TevdbRecordText(&record, "id", id);
        TevdbRecordEnd(&record);
    } else {
        TevdbValue value = {.type = kTevdbTypeText, .text = id};
        TevdbPrintValue(&value);
    }
}

/* A new session: the given id, or 32 random hexadecimal characters. */
static int CreateSession(TevdbContext *context, OBStringRef givenId)
{
    DatabaseRef session = TevdbCreateBoundToSession(context, givenId, "no session made");
    OBStringRef id = NULL;
    int status = kTevdbFailure;
    if (session != NULL && DatabaseCopySessionId(session, &id)) {
        PrintSessionId(context, id);
        status = kTevdbSuccess;
    } else if (session != NULL) {
        status = TevdbFail(context, "no session made");
    }
    OBRelease(id);
    OBRelease(session);
    return status;
}

static int RunSessionCreate(TevdbContext *context, int argc, char **argv)
{
    Session session = {NULL, NULL, NULL};
    if (argc > 0 && !TevdbNamedKeyParse(argv[0], &kTevdbSessionKind, &session))
        return kTevdbUsage;
    if (argc > 0 && !TevdbSessionIdIsWellFormed(context, argv[0])) {
        TevdbNamedKeyClear(&session);
        return kTevdbUsage;
    }
    int status = kTevdbFailure;
    if (TevdbDatabase(context) != NULL) {
        if (session.key != NULL && DatabaseExistsKey(context->database, session.key, NULL))
            TevdbError("session '%s' exists", session.text);
        else
            status = CreateSession(context, session.name);
    }
    TevdbNamedKeyClear(&session);
    return status;
}

/* ---- show ---- */

/* The level an object bound to the session gets: the logged-in user's,
 * else the guest's.  Worked out without binding, which would renew the
 * record; the acting object's own session has its level at hand.  False
 * when no answer came. */
static bool ReadSessionLevel(DatabaseRef database, OBStringRef key, OBStringRef userId, int32_t *outLevel)
{
    if (OBEqual(key, DatabaseGetSessionKey(database))) {
        *outLevel = DatabaseGetSecurityLevel(database);
        return true;
    }
    return UserReadSecurityLevel(database, userId != NULL ? userId : OBSTR("users.guest"), outLevel);
}

/* The logged-in user of the session record, when that user exists: true
 * with *outUserId (a new string, or NULL); false after a message. */
static bool ReadSessionUser(TevdbContext *context, OBStringRef key, OBStringRef *outUserId)
{
    OBStringRef userId = NULL;
    if (!TevdbReadText(context, key, OBSTR("authUserId"), &userId))
        return false;
    bool exists = false;
    if (userId != NULL && !UserReadExists(context->database, userId, &exists)) {
        OBRelease(userId);
        TevdbNoAnswer(context);
        return false;
    }
    if (!exists) {
        OBRelease(userId);
        userId = NULL;
    }
    *outUserId = userId;
    return true;
}

/* Every field is read before the record is printed: a read that got no
 * answer ends the command with nothing shown. */
static int PrintSession(TevdbContext *context, OBStringRef key)
{
    DatabaseRef database = context->database;
    OBStringRef id = NULL, userId = NULL;
    if (!TevdbReadText(context, key, OBSTR("id"), &id) || !ReadSessionUser(context, key, &userId)) {
        OBRelease(id);
        return kTevdbFailure;
    }
    int64_t seconds = -1;
    int32_t level = 0;
    bool timed = DatabaseGetKeyExpiration(database, key, &seconds);
    bool levelRead = ReadSessionLevel(database, key, userId, &level);
    OBStringRef userName = userId ? TevdbCreateNameOfKey(userId, &kTevdbUserKind) : NULL;
    int status = kTevdbSuccess;
    if (!timed || !levelRead) {
        /* The record is there (looked up before): its time to live was no answer. */
        status = TevdbNoAnswer(context);
    } else if (userId != NULL && userName == NULL) {
        TevdbOutOfMemory();
        status = kTevdbFailure;
    } else {
        TevdbRecord record;
        TevdbRecordBegin(&record, context->arguments->json);
        TevdbRecordText(&record, "id", id);
        TevdbRecordText(&record, "user", userName);
        TevdbRecordOptionalNumber(&record, "ttl", seconds >= 0, seconds);
        TevdbRecordNumber(&record, "level", level);
        TevdbRecordEnd(&record);
    }
    OBRelease(userName);
    OBRelease(userId);
    OBRelease(id);
    return status;
}

static int ShowSession(TevdbContext *context, const Session *session, const void *info)
{
    return PrintSession(context, session->key);
}

/* Without ID: the session of --session or --user. */
static int RunSessionShow(TevdbContext *context, int argc, char **argv)
{
    const TevdbArguments *arguments = context->arguments;
    if (argc > 0)
        return WithSession(context, argv[0], kDatabaseAccessRead, ShowSession, NULL);
    if (arguments->sessionId != NULL)
        return WithSession(context, arguments->sessionId, kDatabaseAccessRead, ShowSession, NULL);
    if (arguments->userName == NULL) {
        TevdbError("which session? Give its id, or --session");
        return kTevdbUsage;
    }
    if (TevdbDatabase(context) == NULL)
        return kTevdbFailure;
    return PrintSession(context, DatabaseGetSessionKey(context->database));
}

/* ---- login, logout ---- */

/* The logged-in user of an object bound to the session, checked
 * afterwards: the setter reports no outcome. */
static int SetAuthUser(TevdbContext *context, const Session *session, OBStringRef userId)
{
    /* A record of another id (made before ids had one form) cannot be bound. */
    if (!TevdbSessionIdIsWellFormed(context, session->text))
        return kTevdbFailure;
    DatabaseRef bound = TevdbCreateBoundToSession(context, session->name, session->text);
    if (bound == NULL)
        return kTevdbFailure;
    DatabaseSetSessionAuthUserId(bound, userId);
    OBStringRef now = NULL;
    bool loggedIn = DatabaseCopySessionAuthUserId(bound, &now, NULL);
    bool done = userId != NULL ? loggedIn && OBEqual(now, userId) : !loggedIn && TevdbServerAnswers();
    OBRelease(now);
    OBRelease(bound);
    if (done)
        return kTevdbSuccess;
    return TevdbFail(context, "session '%s': %s", session->text, userId ? "not logged in" : "not logged out");
}

/* `info`: the user's name and user ID. */
static int LogIn(TevdbContext *context, const Session *session, const void *info)
{
    const TevdbNamedKey *user = info;
    OBStringRef password = NULL;
    OBErrorRef error = NULL;
    int status = kTevdbFailure;
    /* The user is looked up before the password is asked for, so an unknown name fails without a
       prompt. The session is touched only once the password has matched; each failing step leaves
       its status and falls through to the releases. */
    if (!UserFind(context->database, user->name, NULL, &error))
        status = TevdbFailWithError(context, user->text, error);
    else if ((password = TevdbCreatePassword(context->arguments, context->arguments->password, "Password", false,
                                             &status)) == NULL)
        ; /* said why */
    else if (!UserCheckPassword(context->database, user->key, password, &error))
        status = TevdbFailWithError(context, user->text, error);
    else
        status = SetAuthUser(context, session, user->key);
    OBRelease(password);
    OBRelease(error);
    return status;
}

static int RunSessionLogin(TevdbContext *context, int argc, char **argv)
{
    /* Parsed before the session is looked at, and kept until WithSession is done, because LogIn
       reads it through `info`. */
    TevdbNamedKey user;
    if (!TevdbNamedKeyParse(argv[1], &kTevdbUserKind, &user))
        return kTevdbUsage;
    /* The session's own object logs in and out: the acting object's rights
     * do not come into it. */
    int status = WithSession(context, argv[0], kDatabaseAccessExists, LogIn, &user);
    TevdbNamedKeyClear(&user);
    return status;
}

static int LogOut(TevdbContext *context, const Session *session, const void *info)
{
    return SetAuthUser(context, session, NULL);
}

/* No password is asked for. */
static int RunSessionLogout(TevdbContext *context, int argc, char **argv)
{
    return WithSession(context, argv[0], kDatabaseAccessExists, LogOut, NULL);
}

/* ---- The table ---- */

const TevdbCommand kTevdbSessionCommands[] = {
    {"session", "create", 0, 1, 0, RunSessionCreate, "[ID]", "make a session and print its id",
     "Without ID the id is 32 random hexadecimal characters; a given ID must be of\n"
     "that form (lowercase).  Nobody is logged in: it has the guest's level, and\n"
     "lives 15 minutes from each binding until somebody logs in.\n"},
    {"session", "show", 0, 1, 0, RunSessionShow, "[ID]", "print a session: id, user, time to live, level",
     "user is the logged-in user's name (none: the guest), ttl the seconds left, and\n"
     "level the security level an object bound to the session gets.  Showing does\n"
     "not renew the session.  Without ID: the session of --session or --user.\n"},
    {"session", "login", 2, 2, kTevdbOptionPassword, RunSessionLogin, "ID USER [--password-stdin]",
     "log USER in to the session, given USER's password",
     "The password is checked first; the session then gets USER's level.  Logging\n"
     "in gives the session a time to live of 7 days, renewed by each binding.  A new\n"
     "password of USER, or USER removed, ends the login.\n" TEVDB_PASSWORD_SOURCES_HELP},
    {"session", "logout", 1, 1, 0, RunSessionLogout, "ID", "log the session's user out",
     "The session stays, with the guest's level; it lives 15 minutes from then.\n"},
};
/* Counted here, where the array's full size is known; a declaration without a length could not
   give it. */
const size_t kTevdbSessionCommandCount = sizeof kTevdbSessionCommands / sizeof kTevdbSessionCommands[0];
