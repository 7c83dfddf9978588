/* SPDX-License-Identifier: MIT */
/*
 * tevdb.c - the command-line tool for the configuration database: start,
 * help, the connection, the acting object, and the dispatch to a command.
 */
#include "tevdb.h"

#include <ObelCoreFoundation/OBTest.h>
#include <TevLibrary/TevLibrary.h>

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef TEVDB_VERSION
/* Printed by --version when the build defines no TEVDB_VERSION of its own. */
#define TEVDB_VERSION "unknown"
#endif

/* A session made for --user lives at most this long should tevdb end
 * before it removes the session itself (SIGKILL, a power cut). */
enum { kTemporarySessionSeconds = 300 };

/* Where a session id comes from besides "--session ID". */
static const char kSessionEnvironment[] = "TEVDB_SESSION";
static const char kSessionFromStandardInput[] = "-";
/* Size of the buffer including the terminating zero, so the longest id that can be read is 255
   bytes. */
enum { kSessionIdMaximum = 256 };

/* The count is held by address because the tables and their lengths are objects defined elsewhere:
   a static initializer in C may take their address but not read their value. */
typedef struct {
    const char *title;
    const char *group;
    const TevdbCommand *commands;
    const size_t *count;
} CommandGroup;

/* The order matters. FindCommand looks up words that name no group in kGroups[0], so the entry
   with the NULL group has to stay first. The help lists the groups in this order too. */
static const CommandGroup kGroups[] = {
    {"Values and keys", NULL, kTevdbValueCommands, &kTevdbValueCommandCount},
    {"Users", "user", kTevdbUserCommands, &kTevdbUserCommandCount},
    {"Sessions", "session", kTevdbSessionCommands, &kTevdbSessionCommandCount},
};
enum { kGroupCount = sizeof kGroups / sizeof kGroups[0] };

static const char kOptionsHelp[] = "Options:\n"
                                   "  -s, --socket PATH    the server's Unix socket; without -s, -H or -p the\n"
                                   "                       device's own server: /run/redis/redis-server.sock,\n"
                                   "                       else /tmp/redis.sock, else 127.0.0.1:6379\n"
                                   "  -H, --host ADDRESS   the server's IPv4 address (port 6379 unless -p)\n"
                                   "  -p, --port PORT      the server's TCP port (on 127.0.0.1 unless -H)\n"
                                   "  -S, --session ID     act through an object bound to the existing session ID:\n"
                                   "                       the access rules of that session's user apply, and what\n"
                                   "                       the user may not touch is refused.  Binding renews the\n"
                                   "                       session's time to live (7 days), as it does for any\n"
                                   "                       program that binds to a session.  With ID '-' the\n"
                                   "                       id is the first line of standard input; without\n"
                                   "                       --session and --user it is $TEVDB_SESSION if set.\n"
                                   "                       Either keeps the id, which grants the session's\n"
                                   "                       rights, out of the process list other users see.\n"
                                   "  -u, --user NAME      act as user NAME without its password, through a\n"
                                   "                       session made for this one command and removed after it\n"
                                   "  -j, --json           structured output (JSON); bytes in hexadecimal\n"
                                   "  -h, --help           this help; 'tevdb COMMAND --help' for one command\n"
                                   "  -V, --version        the version\n"
                                   "\n"
                                   "Types (-t): text (the default), boolean, integer (32-bit), long (64-bit),\n"
                                   "double, bytes (in hexadecimal).  A value that begins with '-' and is no\n"
                                   "number goes after '--'.\n"
                                   "\n"
                                   "Passwords are asked for on the terminal without echo, or read one a line\n"
                                   "from standard input with --password-stdin; --password VALUE only when given\n"
                                   "explicitly (with a warning: other users can see it).  None is ever shown.\n"
                                   "\n"
                                   "Output: one value a line, or JSON with -j.  Errors on standard error.\n"
                                   "On a terminal, control characters in text are shown escaped, so that a\n"
                                   "stored value cannot drive the terminal: \\n \\r \\t, \\xHH for the other\n"
                                   "C0 bytes, ESC and DEL, \\u0080 to \\u009f for C1, and \\\\ for a backslash.\n"
                                   "To a pipe or a file values are written exactly as stored.\n"
                                   "Exit status: 0 success; 1 not found, refused, a failed check, no answer\n"
                                   "from the database server, or memory that ran short (\"out of memory\"); 2 a\n"
                                   "usage error (unknown command, option or type, a bad value); nothing is written\n"
                                   "after a usage error.\n"
                                   "\n"
                                   "Interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT), tevdb gives the terminal\n"
                                   "its echo back, removes the session made for --user and ends by the same\n"
                                   "signal (exit status 128 + its number in a shell).\n";

/* ---- Help ---- */

/* "get", "user passwd", ... */
static const char *CommandName(const TevdbCommand *command, char *buffer, size_t size)
{
    /* A NULL group adds neither a word nor a space: group "user" with name "passwd" gives "user
       passwd", while "get" without a group stays "get". The buffer is returned so that the call
       can stand directly as a printf argument. */
    snprintf(buffer, size, "%s%s%s", command->group ? command->group : "", command->group ? " " : "", command->name);
    return buffer;
}

static void PrintCommandLine(FILE *out, const TevdbCommand *command)
{
    char name[64];
    char line[128];
    snprintf(line, sizeof line, "%s %s", CommandName(command, name, sizeof name), command->usage);
    /* Up to 40 characters the summary shares the line, aligned in one column. From 41 on the
       command has a line to itself, and the empty string padded to 40 puts the summary in the same
       column below it. */
    if (strlen(line) <= 40)
        fprintf(out, "  %-40s %s\n", line, command->summary);
    else
        fprintf(out, "  %s\n  %-40s %s\n", line, "", command->summary);
}

static void PrintGroup(FILE *out, const CommandGroup *group)
{
    fprintf(out, "%s:\n", group->title);
    for (size_t i = 0; i < *group->count; i++)
        PrintCommandLine(out, &group->commands[i]);
}

static void PrintHelp(void)
{
    printf("Usage: tevdb [OPTIONS] COMMAND [ARGUMENTS]\n\n"
           "The device's configuration database from the command line: typed values,\n"
           "keys and sets, user accounts and passwords, login sessions; through the\n"
           "database client the device's programs use, so values are stored in its\n"
           "encodings and sessions meet its access rules.\n\n");
    for (size_t g = 0; g < kGroupCount; g++) {
        PrintGroup(stdout, &kGroups[g]);
        putchar('\n');
    }
    fputs(kOptionsHelp, stdout);
}

static void PrintCommandHelp(const TevdbCommand *command)
{
    char name[64];
    printf("Usage: tevdb %s%s%s\n\n%c%s.\n", CommandName(command, name, sizeof name), *command->usage ? " " : "",
           command->usage, toupper((unsigned char)command->summary[0]), command->summary + 1);
    if (command->help != NULL)
        printf("\n%s", command->help);
    printf("\nOptions for every command: see 'tevdb --help'.\n");
}

/* Written to standard error, so that a script reading standard output never takes the hint for a
   value. */
static void SuggestHelp(void)
{
    fprintf(stderr, "Try 'tevdb --help'.\n");
}

/* ---- Finding the command ---- */

static const CommandGroup *FindGroup(const char *name)
{
    for (size_t g = 0; g < kGroupCount; g++) {
        /* The entry without a group word has to be skipped before strcmp, which may not be given
           NULL. */
        if (kGroups[g].group != NULL && strcmp(kGroups[g].group, name) == 0)
            return &kGroups[g];
    }
    return NULL;
}

static const TevdbCommand *FindInGroup(const CommandGroup *group, const char *name)
{
    for (size_t i = 0; i < *group->count; i++) {
        if (strcmp(group->commands[i].name, name) == 0)
            return &group->commands[i];
    }
    return NULL;
}

/* The command the words name: *outGroup alone for a group without a
 * command; *outUsed the words taken.  False after a message. */
static bool FindCommand(int wordCount, char **words, const CommandGroup **outGroup, const TevdbCommand **outCommand,
                        int *outUsed)
{
    /* Needs at least one word; the callers see to that. Groups are tried first, so a value command
       with the same name as a group could not be reached. For "user passwd bob" two words are used
       and "bob" is left as the argument; for "get name" one is used. */
    const CommandGroup *group = FindGroup(words[0]);
    *outGroup = group;
    *outCommand = NULL;
    if (group == NULL) {
        *outCommand = FindInGroup(&kGroups[0], words[0]);
        *outUsed = 1;
        if (*outCommand == NULL)
            TevdbError("unknown command '%s'", words[0]);
        return *outCommand != NULL;
    }
    *outUsed = wordCount > 1 ? 2 : 1;
    /* A group word alone is a success with *outCommand still NULL. Each caller has to test for
       that before it uses the command. */
    if (wordCount < 2)
        return true;
    *outCommand = FindInGroup(group, words[1]);
    if (*outCommand == NULL)
        TevdbError("unknown command '%s %s'", words[0], words[1]);
    return *outCommand != NULL;
}

/* "help", "help get", "help user", "help user passwd". */
static int RunHelp(int wordCount, char **words)
{
    if (wordCount == 0) {
        PrintHelp();
        return kTevdbSuccess;
    }
    const CommandGroup *group;
    const TevdbCommand *command;
    int used;
    /* FindCommand has already printed what is wrong, so only the hint follows. Words beyond the
       command's name are ignored: "help get name" shows the help for "get". */
    if (!FindCommand(wordCount, words, &group, &command, &used)) {
        SuggestHelp();
        return kTevdbUsage;
    }
    /* A NULL command after success means a bare group word, and then group is set. */
    if (command != NULL)
        PrintCommandHelp(command);
    else
        PrintGroup(stdout, group);
    return kTevdbSuccess;
}

/* ---- Checking the command line ---- */

static bool CheckEndpoint(const TevdbArguments *arguments)
{
    /* A socket path and a TCP address name two different endpoints, so neither is silently
       preferred. */
    if (arguments->socketPath != NULL && (arguments->host != NULL || arguments->port != NULL)) {
        TevdbError("give either --socket or --host/--port");
        return false;
    }
    /* The parsed address is thrown away: this is only a test of form, and CreateConnection passes
       on the text. A host name such as "localhost" fails here, since inet_pton takes numeric
       addresses only. */
    struct in_addr address;
    if (arguments->host != NULL && inet_pton(AF_INET, arguments->host, &address) != 1) {
        TevdbError("--host '%s' is not an IPv4 address", arguments->host);
        return false;
    }
    int32_t port = 0;
    if (arguments->port != NULL) {
        if (!TevdbParseInt32(arguments->port, "--port", false, &port))
            return false;
        /* A value can fit 32 bits and still be no port: 0 and 65536 are refused, 1 and 65535
           accepted. CreateConnection relies on this check when it parses the text again. */
        if (port < 1 || port > 65535) {
            TevdbError("--port %d is not a port (1 to 65535)", (int)port);
            return false;
        }
    }
    return true;
}

static bool IsName(const char *text, const char *what)
{
    OBStringRef name = TevdbCreateName(text, what);
    /* The name is made only to learn whether the text is acceptable. After the release just the
       pointer is compared with NULL; the object is not touched again. */
    OBRelease(name);
    return name != NULL;
}

static bool CheckActingOptions(const TevdbArguments *arguments)
{
    if (arguments->sessionId != NULL && arguments->userName != NULL) {
        TevdbError("give either --session or --user");
        return false;
    }
    /* An option that was not given passes. The session id may by now come from standard input or
       the environment, and it is held to the same rule as one typed on the command line. */
    return (arguments->sessionId == NULL || IsName(arguments->sessionId, "session id")) &&
           (arguments->userName == NULL || IsName(arguments->userName, "user name"));
}

/* The id of "--session -" and of TEVDB_SESSION, kept here to be wiped at
 * the end: it grants the session's rights as a password would. */
static char __sessionIdRead[kSessionIdMaximum];

/* "--session -" reads the id; without --session and --user the
 * environment may give it.  False after a message with *outStatus set. */
static bool ResolveSessionId(TevdbArguments *arguments, int *outStatus)
{
    /* With --user the environment is not consulted, so a TEVDB_SESSION left set in the shell does
       not clash with the option. */
    if (arguments->userName != NULL)
        return true; /* with --session too: refused by CheckActingOptions, before any input is read */
    if (arguments->sessionId == NULL) {
        const char *given = getenv(kSessionEnvironment);
        /* An empty variable counts as unset. This branch returns before the comparison with "-"
           below, so a variable holding "-" is taken as an id and does not cause standard input to
           be read. */
        if (given != NULL && given[0] != '\0') {
            TevdbKeepSecretsIn();
            arguments->sessionId = given;
        }
        return true;
    }
    if (strcmp(arguments->sessionId, kSessionFromStandardInput) != 0)
        return true;
    TevdbKeepSecretsIn();
    /* A missing, overlong or malformed id counts as a usage error. A failed read or an
       interruption is no mistake in the command line, so those two cases change the status to a
       failure. */
    TevdbReadResult result = TevdbReadLine(__sessionIdRead, sizeof __sessionIdRead);
    *outStatus = kTevdbUsage;
    switch (result) {
    case kTevdbReadLine: arguments->sessionId = __sessionIdRead; return true;
    case kTevdbReadEnd: TevdbError("--session -: no session id on standard input"); break;
    case kTevdbReadTooLong: TevdbError("--session -: the session id is longer than %d bytes", kSessionIdMaximum - 1); break;
    case kTevdbReadNulByte: TevdbError("--session -: the session id holds a zero byte"); break;
    case kTevdbReadError: TevdbError("--session -: standard input could not be read"); *outStatus = kTevdbFailure; break;
    /* No message: the signal itself explains the end, and main finishes by it. */
    case kTevdbReadInterrupted: *outStatus = kTevdbFailure; break;
    }
    return false;
}

static bool CheckCommandLine(const TevdbArguments *arguments, const TevdbCommand *command, int argumentCount)
{
    char name[64];
    CommandName(command, name, sizeof name);
    unsigned foreign = arguments->given & ~command->options;
    if (foreign != 0) {
        TevdbError("option --%s does not go with '%s'", TevdbOptionName(foreign & -foreign), name);
        return false;
    }
    if (argumentCount < command->minArguments || argumentCount > command->maxArguments) {
        TevdbError("%s arguments for '%s'", argumentCount < command->minArguments ? "missing" : "too many", name);
        fprintf(stderr, "Usage: tevdb %s%s%s\n", name, *command->usage ? " " : "", command->usage);
        return false;
    }
    return CheckEndpoint(arguments) && CheckActingOptions(arguments);
}

/* ---- The connection and the acting object ---- */

static void DescribeEndpoint(const TevdbArguments *arguments, char *text, size_t size)
{
    if (arguments->socketPath != NULL)
        snprintf(text, size, "%s", arguments->socketPath);
    else if (arguments->host != NULL || arguments->port != NULL)
        snprintf(text, size, "%s:%s", arguments->host ? arguments->host : "127.0.0.1",
                 arguments->port ? arguments->port : "6379");
    else
        snprintf(text, size, "/run/redis/redis-server.sock, /tmp/redis.sock or 127.0.0.1:6379");
}

static TevRedisConnectionRef CreateConnection(const TevdbArguments *arguments)
{
    if (arguments->socketPath != NULL) {
        OBStringRef path = TevdbCreateText(arguments->socketPath);
        TevRedisConnectionRef connection =
            path != NULL ? TevRedisConnectionCreateConnectedToUnixSocket(NULL, path) : NULL;
        OBRelease(path);
        return connection;
    }
    OBStringRef host = TevdbCreateText(arguments->host ? arguments->host : "127.0.0.1");
    int32_t port = 6379;
    if (arguments->port != NULL)
        TevdbParseInt32(arguments->port, "--port", false, &port);
    TevRedisConnectionRef connection = TevRedisConnectionCreateConnectedToHost(NULL, host, port);
    OBRelease(host);
    return connection;
}

static bool Connect(const TevdbArguments *arguments)
{
    if (arguments->socketPath == NULL && arguments->host == NULL && arguments->port == NULL) {
        _DatabaseInitializeModule();
    } else {
        TevRedisConnectionRef connection = CreateConnection(arguments);
        DatabaseSetRedisConnection(connection);
        OBRelease(connection);
    }
    if (DatabaseGetRedisConnection() != NULL && TevdbServerAnswers())
        return true;
    if (TevdbRanOutOfMemory())
        return false;
    char endpoint[300];
    DescribeEndpoint(arguments, endpoint, sizeof endpoint);
    TevdbError("no database server answers at %s", endpoint);
    return false;
}

bool TevdbServerAnswers(void)
{
    /* A full round trip on the library's current connection, so Connect must have come first. What
       the reply says is not looked at; its presence is the answer, and after the release only the
       pointer is compared. */
    OBTypeRef arguments[] = {OBSTR("PING")};
    OBTypeRef reply = TevRedisConnectionSendCommand(DatabaseGetRedisConnection(), 1, arguments);
    OBRelease(reply);
    return reply != NULL;
}

/* --session: only a session that exists; binding one that does not would
 * make it. */
static DatabaseRef CreateBoundToSession(TevdbContext *context)
{
    TevdbNamedKey session;
    if (!TevdbNamedKeyParse(context->arguments->sessionId, &kTevdbSessionKind, &session))
        return NULL;
    DatabaseRef database = NULL;
    DatabaseRef unrestricted = DatabaseCreate(NULL);
    if (!DatabaseExistsKey(unrestricted, session.key, NULL))
        TevdbFail(context, "no session '%s'", session.text);
    else if (TevdbSessionIdIsWellFormed(context, session.text))
        database = TevdbCreateBoundToSession(context, session.name, session.text);
    OBRelease(unrestricted);
    TevdbNamedKeyClear(&session);
    return database;
}

/* --user: a new session, short-lived, logged in as the user. */
static DatabaseRef CreateActingAsUser(TevdbContext *context)
{
    TevdbNamedKey user;
    if (!TevdbNamedKeyParse(context->arguments->userName, &kTevdbUserKind, &user))
        return NULL;
    DatabaseRef unrestricted = DatabaseCreate(NULL);
    OBErrorRef error = NULL;
    DatabaseRef database = NULL;
    if (!UserFind(unrestricted, user.name, NULL, &error)) {
        /* "--user NAME: Unable to find user by ID" */
        const char *command = context->command;
        context->command = "--user";
        TevdbFailWithError(context, user.text, error);
        context->command = command;
    } else if ((database = DatabaseCreate(NULL)) == NULL) {
        TevdbOutOfMemory();
    }
    if (database != NULL) {
        /* Removed at the end (FinishContext), also when binding got no
         * reply (the record may have been made); short-lived in case it is
         * not.  Logging in gives the record the lifetime of a login, so
         * its expiry is shortened after. */
        OBErrorRef bindError = NULL;
        bool bound = DatabaseBindSession(database, NULL, &bindError);
        context->temporarySessionKey = OBRetain(DatabaseGetSessionKey(database));
        if (!bound) {
            TevdbFailWithError(context, "no session made for --user", bindError);
            OBRelease(database);
            database = NULL;
        } else if (!DatabaseSetSessionAuthUserId(database, user.key) ||
            !DatabaseSetKeyExpiration(unrestricted, context->temporarySessionKey, kTemporarySessionSeconds)) {
            TevdbFail(context, "no session made for --user");
            OBRelease(database);
            database = NULL;
        }
        OBRelease(bindError);
    }
    OBRelease(error);
    OBRelease(unrestricted);
    TevdbNamedKeyClear(&user);
    return database;
}

DatabaseRef TevdbDatabase(TevdbContext *context)
{
    if (context->database != NULL)
        return context->database;
    if (!Connect(context->arguments))
        return NULL;
    if (context->arguments->sessionId != NULL)
        context->database = CreateBoundToSession(context);
    else if (context->arguments->userName != NULL)
        context->database = CreateActingAsUser(context);
    else if ((context->database = DatabaseCreate(NULL)) == NULL)
        TevdbOutOfMemory();
    return context->database;
}

/* False when the --user session could not be removed (said): the command
 * then left a record behind, and fails, though its expiry ends it soon. */
static bool FinishContext(TevdbContext *context)
{
    bool finished = true;
    OBRelease(context->database);
    context->database = NULL;
    if (context->temporarySessionKey != NULL) {
        DatabaseRef unrestricted = DatabaseCreate(NULL);
        finished = unrestricted != NULL && DatabaseDeleteKey(unrestricted, context->temporarySessionKey, NULL);
        if (!finished)
            TevdbError("the session made for --user was not removed; it ends within %d s",
                       (int)kTemporarySessionSeconds);
        OBRelease(unrestricted);
        OBRelease(context->temporarySessionKey);
        context->temporarySessionKey = NULL;
    }
    return finished;
}

/* ---- Checks shared by the commands ---- */

static const char *AccessVerb(DatabaseAccess access)
{
    /* Each phrase has to fit between "may not" and the quoted key in the message of
       TevdbCheckAccess. */
    switch (access) {
    case kDatabaseAccessRead: return "read";
    case kDatabaseAccessPassword: return "use the passwords of";
    case kDatabaseAccessWrite: return "write";
    default: return "reach";
    }
}

bool TevdbCheckAccess(TevdbContext *context, OBStringRef key, DatabaseAccess access)
{
    /* Reads the database member directly and does not connect, so TevdbDatabase must have
       succeeded before this is called. */
    if (__DatabaseCheckSecurityLevelForKey(context->database, key, access))
        return true;
    char text[512];
    TevdbError("refused: this session may not %s '%s' (security level %d)", AccessVerb(access),
               TevdbText(key, text, sizeof text), (int)DatabaseGetSecurityLevel(context->database));
    return false;
}

int TevdbFail(TevdbContext *context, const char *format, ...)
{
    /* A lost connection can look like a missing key, so the server is asked first; without a reply
       that is reported in place of the caller's message. The status is the same in both cases,
       which lets a command end with "return TevdbFail(...)". */
    if (!TevdbServerAnswers()) {
        TevdbError("no reply from the database server");
        return kTevdbFailure;
    }
    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    /* The finished text is passed as an argument, not as the format, so a percent sign in a key or
       name is printed as it is. Messages over 1023 bytes are cut. */
    TevdbError("%s", message);
    return kTevdbFailure;
}

int TevdbNoAnswer(TevdbContext *context)
{
    if (!TevdbServerAnswers())
        TevdbError("no reply from the database server");
    else
        TevdbOutOfMemory();
    return kTevdbFailure;
}

/* Read as bytes, so that a read that got no answer (NULL) is told from
 * stored bytes that are no text; a text that memory ran short for leaves
 * errno at ENOMEM. */
bool TevdbReadText(TevdbContext *context, OBStringRef key, OBStringRef subKey, OBStringRef *outText)
{
    OBTypeRef value = DatabaseCopyTypeValue(context->database, key, subKey, 0);
    if (value == NULL) {
        TevdbNoAnswer(context);
        return false;
    }
    OBStringRef text = NULL;
    if (OBGetTypeID(value) == OBStringGetTypeID()) {
        text = OBRetain(value);
    } else if (OBGetTypeID(value) == OBDataGetTypeID()) {
        errno = 0;
        text = OBStringCreateWithBytes(NULL, OBDataGetBytePtr(value), OBDataGetLength(value), kOBStringEncodingUTF8,
                                       false);
        if (text == NULL && errno == ENOMEM) {
            OBRelease(value);
            TevdbOutOfMemory();
            return false;
        }
    }
    OBRelease(value);
    *outText = text;
    return true;
}

int TevdbWithNamedKey(TevdbContext *context, const TevdbKeyKind *kind, const char *text, DatabaseAccess access,
                      TevdbNamedKeyAction act, const void *info)
{
    TevdbNamedKey key;
    /* Parsed before connecting, so a malformed name is a usage error even when no server is
       running. There is nothing to clear on this path. */
    if (!TevdbNamedKeyParse(text, kind, &key))
        return kTevdbUsage;
    int status = kTevdbFailure;
    /* The order is part of the result: connect, check access, look for the key, act. A refused
       session is told of the refusal and not whether the key exists. The first step that fails
       ends the chain; found may put its own exit status in place of the general failure. */
    if (TevdbDatabase(context) != NULL && TevdbCheckAccess(context, key.key, access) &&
        kind->found(context, &key, &status))
        status = act(context, &key, info);
    TevdbNamedKeyClear(&key);
    return status;
}

int TevdbFailWithError(TevdbContext *context, const char *subject, OBErrorRef error)
{
    /* Without a reply the error object would describe only a consequence, so TevdbFail reports the
       silent server. It asks once more itself; should the server answer by then, the subject alone
       is printed. */
    if (!TevdbServerAnswers())
        return TevdbFail(context, "%s", subject);
    TevdbReportError(context, subject, error);
    return kTevdbFailure;
}

/* ---- Start ---- */

static int Run(TevdbArguments *arguments)
{
    if (arguments->version) {
        printf("tevdb %s\n", TEVDB_VERSION);
        return kTevdbSuccess;
    }
    if (arguments->wordCount > 0 && strcmp(arguments->words[0], "help") == 0)
        return RunHelp(arguments->wordCount - 1, arguments->words + 1);
    if (arguments->wordCount == 0) {
        if (arguments->help) {
            PrintHelp();
            return kTevdbSuccess;
        }
        TevdbError("no command");
        SuggestHelp();
        return kTevdbUsage;
    }
    const CommandGroup *group;
    const TevdbCommand *command;
    int used;
    if (!FindCommand(arguments->wordCount, arguments->words, &group, &command, &used)) {
        SuggestHelp();
        return kTevdbUsage;
    }
    if (arguments->help)
        return RunHelp(used, arguments->words);
    if (command == NULL) {
        TevdbError("'%s' needs a command", group->group);
        PrintGroup(stderr, group);
        return kTevdbUsage;
    }
    int argumentCount = arguments->wordCount - used;
    int status = kTevdbUsage;
    if (!ResolveSessionId(arguments, &status))
        return status;
    if (!CheckCommandLine(arguments, command, argumentCount))
        return kTevdbUsage;
    char name[64];
    TevdbContext context = {arguments, CommandName(command, name, sizeof name), NULL, NULL};
    /* A signal meanwhile lets the command end early (a prompt returns) or
     * finish; either way the --user session is removed here. */
    status = command->run(&context, argumentCount, arguments->words + used);
    if (!FinishContext(&context) && status == kTevdbSuccess)
        status = kTevdbFailure;
    return status;
}

int main(int argc, char **argv)
{
    TevdbCatchInterruptions();
    OBInitialize();
    TevInitialize();
    OBAllocatorRef testAllocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    OBAllocatorSetDefault(testAllocator);

    TevdbArguments arguments;
    int status = kTevdbUsage;
    if (TevdbParseArguments(argc, argv, &arguments))
        status = Run(&arguments);
    else
        SuggestHelp();
    explicit_bzero(__sessionIdRead, sizeof __sessionIdRead);
    if ((fflush(stdout) != 0 || ferror(stdout)) && status == kTevdbSuccess && TevdbInterruption() == 0) {
        TevdbError("the output could not be written");
        status = kTevdbFailure;
    }
    if (TevdbRanOutOfMemory())
        status = kTevdbFailure;

    /* The connection was made with the test allocator: let it go before
     * counting what is still open. */
    _DatabaseFinalizeModule();
    OBAllocatorSetDefault(kOBAllocatorSystemDefault);
    OBTestAllocatorCheckOpenAllocations(0, testAllocator);
    OBRelease(testAllocator);
    OBFinalize();
    if (TevdbInterruption() != 0) {
        TevdbEndByInterruption();
        status = 128 + TevdbInterruption(); /* should the signal not end it */
    }
    return status;
}
