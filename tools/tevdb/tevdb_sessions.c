/*
 * tevdb_sessions.c - login sessions: records "session." + id, made and
 * changed through objects bound to them, as the device's programs do.
 */
#include "tevdb.h"

#include <stdio.h>
#include <string.h>

typedef struct {
    OBStringRef id;
    OBStringRef key; /* "session." + id */
    const char *text;
} Session;

static bool SessionParse(const char *id, Session *session)
{
    session->text = id;
    session->id = TevdbCreateName(id, "session id");
    session->key = session->id ? OBStringCreateWithFormat(NULL, NULL, OBSTR("session.%@"), session->id) : NULL;
    if (session->key != NULL)
        return true;
    OBRelease(session->id);
    return false;
}

static void SessionClear(Session *session)
{
    OBRelease(session->id);
    OBRelease(session->key);
}

/* Connected and the session's record there.  Binding an object to a
 * session that has none would make one: the commands that bind ask first. */
static bool PrepareSession(TevdbContext *context, const Session *session, int *outStatus)
{
    *outStatus = kTevdbFailure;
    if (TevdbDatabase(context) == NULL)
        return false;
    if (DatabaseExistsKey(context->database, session->key, NULL))
        return true;
    *outStatus = TevdbFail(context, "no session '%s'", session->text);
    return false;
}

/* ---- create ---- */

static void PrintSessionId(TevdbContext *context, OBStringRef id)
{
    TevdbRecord record;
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
    DatabaseRef session = DatabaseCreateWithSession(NULL, givenId);
    OBStringRef id = NULL;
    int status;
    if (session != NULL && DatabaseCopySessionId(session, &id)) {
        PrintSessionId(context, id);
        status = kTevdbSuccess;
    } else {
        status = TevdbFail(context, "no session made");
    }
    OBRelease(id);
    OBRelease(session);
    return status;
}

static int RunSessionCreate(TevdbContext *context, int argc, char **argv)
{
    Session session = {NULL, NULL, NULL};
    if (argc > 0 && !SessionParse(argv[0], &session))
        return kTevdbUsage;
    int status = kTevdbFailure;
    if (TevdbDatabase(context) != NULL) {
        if (session.key != NULL && DatabaseExistsKey(context->database, session.key, NULL))
            TevdbError("session '%s' exists", session.text);
        else
            status = CreateSession(context, session.id);
    }
    SessionClear(&session);
    return status;
}

/* ---- show ---- */

/* The level an object bound to the session gets: the logged-in user's,
 * else the guest's.  Worked out without binding, which would renew the
 * record; the acting object's own session has its level at hand. */
static int32_t SessionLevel(DatabaseRef database, OBStringRef key, OBStringRef userId)
{
    if (OBEqual(key, DatabaseGetSessionKey(database)))
        return DatabaseGetSecurityLevel(database);
    return UserGetSecurityLevel(database, userId != NULL ? userId : OBSTR("users.guest"), NULL);
}

static void PrintSession(TevdbContext *context, OBStringRef key)
{
    DatabaseRef database = context->database;
    OBStringRef id = DatabaseCopyStringValue(database, key, OBSTR("id"));
    OBStringRef userId = DatabaseCopyStringValue(database, key, OBSTR("authUserId"));
    if (userId != NULL && !UserExists(database, userId, NULL)) {
        OBRelease(userId);
        userId = NULL;
    }
    OBIndex prefix = (OBIndex)strlen("users.");
    OBStringRef userName =
        userId ? OBStringCreateWithSubstring(NULL, userId, OBRangeMake(prefix, OBStringGetLength(userId) - prefix))
               : NULL;
    int64_t seconds = -1;
    bool expires = DatabaseGetKeyExpiration(database, key, &seconds) && seconds >= 0;

    TevdbRecord record;
    TevdbRecordBegin(&record, context->arguments->json);
    TevdbRecordText(&record, "id", id);
    TevdbRecordText(&record, "user", userName);
    TevdbRecordOptionalNumber(&record, "ttl", expires, seconds);
    TevdbRecordNumber(&record, "level", SessionLevel(database, key, userId));
    TevdbRecordEnd(&record);
    OBRelease(userName);
    OBRelease(userId);
    OBRelease(id);
}

static int RunSessionShow(TevdbContext *context, int argc, char **argv)
{
    const TevdbArguments *arguments = context->arguments;
    if (argc == 0 && arguments->sessionId == NULL && arguments->userName == NULL) {
        TevdbError("which session? Give its id, or --session");
        return kTevdbUsage;
    }
    Session session = {NULL, NULL, NULL};
    if (argc > 0 && !SessionParse(argv[0], &session))
        return kTevdbUsage;
    int status = kTevdbFailure;
    if (TevdbDatabase(context) != NULL) {
        if (session.key == NULL) {
            session.key = OBRetain(DatabaseGetSessionKey(context->database));
            session.text = arguments->sessionId ? arguments->sessionId : "of --user";
        }
        if (TevdbCheckAccess(context, session.key, kDatabaseAccessRead) && PrepareSession(context, &session, &status)) {
            PrintSession(context, session.key);
            status = kTevdbSuccess;
        }
    }
    SessionClear(&session);
    return status;
}

/* ---- login, logout ---- */

/* The logged-in user of an object bound to the session, checked
 * afterwards: the setter reports no outcome. */
static int SetAuthUser(TevdbContext *context, const Session *session, OBStringRef userId)
{
    DatabaseRef bound = DatabaseCreateWithSession(NULL, session->id);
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

static int LogIn(TevdbContext *context, const Session *session, const char *name)
{
    OBStringRef userName = TevdbCreateName(name, "user name");
    if (userName == NULL)
        return kTevdbUsage;
    OBStringRef userId = NULL, password = NULL;
    OBErrorRef error = NULL;
    int status = kTevdbFailure;
    if (!UserFind(context->database, userName, &userId, &error))
        status = TevdbFailWithError(context, name, error);
    else if ((password = TevdbCreatePassword(context->arguments, context->arguments->password, "Password", false,
                                             &status)) == NULL)
        ; /* said why */
    else if (!UserCheckPassword(context->database, userId, password, &error))
        status = TevdbFailWithError(context, name, error);
    else
        status = SetAuthUser(context, session, userId);
    OBRelease(password);
    OBRelease(error);
    OBRelease(userId);
    OBRelease(userName);
    return status;
}

static int RunSessionLogin(TevdbContext *context, int argc, char **argv)
{
    Session session;
    if (!SessionParse(argv[0], &session))
        return kTevdbUsage;
    int status;
    if (PrepareSession(context, &session, &status))
        status = LogIn(context, &session, argv[1]);
    SessionClear(&session);
    return status;
}

static int RunSessionLogout(TevdbContext *context, int argc, char **argv)
{
    Session session;
    if (!SessionParse(argv[0], &session))
        return kTevdbUsage;
    int status;
    if (PrepareSession(context, &session, &status))
        status = SetAuthUser(context, &session, NULL);
    SessionClear(&session);
    return status;
}

/* ---- The table ---- */

const TevdbCommand kTevdbSessionCommands[] = {
    {"session", "create", 0, 1, 0, RunSessionCreate, "[ID]", "make a session and print its id",
     "Without ID the id is 32 random hexadecimal characters.  The session lives 7\n"
     "days; nobody is logged in: it has the guest's level.\n"},
    {"session", "show", 0, 1, 0, RunSessionShow, "[ID]", "print a session: id, user, time to live, level",
     "user is the logged-in user's name (none: the guest), ttl the seconds left, and\n"
     "level the security level an object bound to the session gets.  Showing does\n"
     "not renew the session.  Without ID: the session of --session or --user.\n"},
    {"session", "login", 2, 2, kTevdbOptionPassword, RunSessionLogin, "ID USER [--password-stdin]",
     "log USER in to the session, given USER's password",
     "The password is checked first; the session then gets USER's level.  Logging\n"
     "in renews the session's time to live (7 days).\n" TEVDB_PASSWORD_SOURCES_HELP},
    {"session", "logout", 1, 1, 0, RunSessionLogout, "ID", "log the session's user out",
     "The session stays, with the guest's level; its time to live is renewed.\n"},
};
const size_t kTevdbSessionCommandCount = sizeof kTevdbSessionCommands / sizeof kTevdbSessionCommands[0];
