/* SPDX-License-Identifier: MIT */
/*
 * tevdb.h - what the parts of tevdb, the command-line tool for the
 * configuration database, share.
 *
 * tevdb is built on the public C interface of the database client only
 * (Common/Database.h, Common/User.h): typed values go through the
 * client's readers and writers, accounts through User..., sessions through
 * the session functions, so what it stores is what the device's programs
 * store, and an object bound to a session meets the same access rules.
 */
#ifndef TEVDB_H
#define TEVDB_H

#include <Common/Database.h>
#include <Common/User.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Exit statuses. */
enum {
    kTevdbSuccess = 0,
    kTevdbFailure = 1, /* not found, refused, a failed check, no server */
    kTevdbUsage = 2    /* unknown command, type or option; a bad value */
};

/* ---- Arguments (tevdb_arguments.c) ---- */

/* The options a command accepts besides the global ones. */
enum {
    kTevdbOptionType = 1u << 0,
    kTevdbOptionMethod = 1u << 1,
    kTevdbOptionPassword = 1u << 2, /* --password, --password-stdin */
    kTevdbOptionOldPassword = 1u << 3,
    kTevdbOptionForce = 1u << 4
};

typedef struct {
    /* Global options. */
    const char *socketPath;
    const char *host;
    const char *port;
    const char *sessionId;
    const char *userName;
    bool json;
    bool help;
    bool version;
    /* Command options, and which of them were given (kTevdbOption...). */
    const char *type;
    const char *method;
    const char *password;
    const char *oldPassword;
    bool passwordStdin;
    bool force;
    unsigned given;
    /* The words that are no options: the command, then its arguments. */
    int wordCount;
    char **words;
} TevdbArguments;

/* Reads the command line.  Options may stand anywhere; "--" ends them, and a
 * word that begins with '-' and a digit or '.' is a word (a negative
 * number).  False after a message on standard error. */
bool TevdbParseArguments(int argc, char **argv, TevdbArguments *arguments);
/* "--type", ... for a command option's bit. */
const char *TevdbOptionName(unsigned bit);

/* ---- Commands (tevdb.c, tevdb_values.c, tevdb_users.c, tevdb_sessions.c) ---- */

typedef struct TevdbContext TevdbContext;

typedef int (*TevdbCommandFunction)(TevdbContext *context, int argc, char **argv);

typedef struct {
    const char *group; /* NULL, "user" or "session" */
    const char *name;
    int minArguments;
    int maxArguments;
    unsigned options; /* kTevdbOption... */
    TevdbCommandFunction run;
    const char *usage;   /* the arguments, as shown in help */
    const char *summary; /* one line */
    const char *help;    /* the rest of the command's help, or NULL */
} TevdbCommand;

extern const TevdbCommand kTevdbValueCommands[];
extern const size_t kTevdbValueCommandCount;
extern const TevdbCommand kTevdbUserCommands[];
extern const size_t kTevdbUserCommandCount;
extern const TevdbCommand kTevdbSessionCommands[];
extern const size_t kTevdbSessionCommandCount;

struct TevdbContext {
    const TevdbArguments *arguments;
    const char *command;             /* "get", "user show", ... for messages */
    DatabaseRef database;            /* the acting object, made on first use */
    OBStringRef temporarySessionKey; /* --user: the session removed at the end */
};

/* The acting object: connected, and bound to the session of --session or
 * --user, on first use.  NULL after a message (no server, no such user). */
DatabaseRef TevdbDatabase(TevdbContext *context);
/* True when the server answers a PING: tells "no reply" from "not there". */
bool TevdbServerAnswers(void);

/* ---- Records named by a name (tevdb_input.c, tevdb.c) ---- */

/* A name and the key of its record: a user name and "users." + name, a
 * session id and "session." + id. */
typedef struct {
    OBStringRef name;
    OBStringRef key;
    const char *text; /* the name as typed, for messages */
} TevdbNamedKey;

typedef struct {
    const char *what;   /* "user name", "session id": for messages */
    const char *prefix; /* "users.", "session." */
    /* Whether the record is there; else says why and sets *outStatus. */
    bool (*found)(TevdbContext *context, const TevdbNamedKey *key, int *outStatus);
} TevdbKeyKind;

extern const TevdbKeyKind kTevdbUserKind;    /* tevdb_users.c */
extern const TevdbKeyKind kTevdbSessionKind; /* tevdb_sessions.c */

/* Whether TEXT has the form of a session id (32 lowercase hexadecimal
 * characters); the client binds to no other.  False after a message. */
bool TevdbSessionIdIsWellFormed(TevdbContext *context, const char *text);
/* A new object bound to the session of that id (NULL: a new session);
 * NULL after a message when binding did not complete. */
DatabaseRef TevdbCreateBoundToSession(TevdbContext *context, OBStringRef id, const char *subject);

/* The name checked as TevdbCreateName does, and its key; false after a
 * message. */
bool TevdbNamedKeyParse(const char *text, const TevdbKeyKind *kind, TevdbNamedKey *outKey);
void TevdbNamedKeyClear(TevdbNamedKey *key);
/* The name in a key of the kind ("alice" of "users.alice"), a new string. */
OBStringRef TevdbCreateNameOfKey(OBStringRef key, const TevdbKeyKind *kind);

typedef int (*TevdbNamedKeyAction)(TevdbContext *context, const TevdbNamedKey *key, const void *info);

/* TEXT checked; then, connected, with `access` to the key allowed and the
 * record there, the action.  Its status, or why it did not run. */
int TevdbWithNamedKey(TevdbContext *context, const TevdbKeyKind *kind, const char *text, DatabaseAccess access,
                      TevdbNamedKeyAction act, const void *info);

/* ---- Checks shared by the commands (tevdb.c) ---- */

/* Asks the client's access check; a refusal is reported ("refused: ...")
 * and gives false. */
bool TevdbCheckAccess(TevdbContext *context, OBStringRef key, DatabaseAccess access);
/* After an operation failed: "no reply from the database server" when the
 * server does not answer, else `message` with its arguments.  Returns
 * kTevdbFailure. */
int TevdbFail(TevdbContext *context, const char *format, ...) OB_FORMAT(2, 3);
/* The same with a library error object: its message after the command and
 * the subject ("user show alice: Unable to find user by ID"). */
int TevdbFailWithError(TevdbContext *context, const char *subject, OBErrorRef error);
/* After a read allowed by the access check gave no answer: "no reply from
 * the database server" when the server does not answer, else memory ran
 * short ("out of memory", said once).  Returns kTevdbFailure. */
int TevdbNoAnswer(TevdbContext *context);
/* A value's text: true with *outText (a new string; NULL when missing or
 * when the bytes are not UTF-8); false when no answer came (then said, see
 * TevdbNoAnswer). */
bool TevdbReadText(TevdbContext *context, OBStringRef key, OBStringRef subKey, OBStringRef *outText);

/* ---- Input (tevdb_input.c) ---- */

typedef enum {
    kTevdbTypeText,
    kTevdbTypeBoolean,
    kTevdbTypeInteger, /* 32-bit signed */
    kTevdbTypeLong,    /* 64-bit signed */
    kTevdbTypeDouble,
    kTevdbTypeBytes
} TevdbType;

/* A value as read or to be written. */
typedef struct {
    TevdbType type;
    bool boolean;
    int64_t integer; /* integer and long */
    double real;
    OBStringRef text; /* owned */
    OBDataRef bytes;  /* owned */
} TevdbValue;

/* The type named (NULL: text); false after a message. */
bool TevdbParseType(const char *name, TevdbType *outType);
const char *TevdbTypeName(TevdbType type);
/* The text of an argument as a value of the type: checked completely (a
 * number in its type's range, a finite double, true/false, hexadecimal
 * bytes, UTF-8 text) before anything is sent.  False after a message. */
bool TevdbParseValue(TevdbType type, const char *text, TevdbValue *outValue);
void TevdbValueClear(TevdbValue *value);

/* A string of an argument: `what` names it in the message when it is not
 * UTF-8, is empty or holds a control character.  NULL after a message. */
OBStringRef TevdbCreateName(const char *text, const char *what);

/* A 32-bit signed number, decimal or 0x hexadecimal; false after a message. */
bool TevdbParseInt32(const char *text, const char *what, bool allowHex, int32_t *outValue);

/* ---- Interruptions (tevdb_interrupt.c) ---- */

/* SIGINT, SIGTERM, SIGHUP and SIGQUIT are noted rather than
 * ending the tool at once, so that it cleans up in its normal flow. */
void TevdbCatchInterruptions(void);
/* The signal that asked the tool to end, or 0. */
int TevdbInterruption(void);
/* Until `fd` has input; false when a signal asked the tool to end. */
bool TevdbWaitReadable(int fd);
/* Once cleaned up: ends the process by the signal noted, if any. */
void TevdbEndByInterruption(void);

/* ---- Lines of standard input (tevdb_password.c) ---- */

typedef enum {
    kTevdbReadLine,
    kTevdbReadEnd, /* nothing before the end of input */
    kTevdbReadTooLong,
    kTevdbReadNulByte,
    kTevdbReadError,
    kTevdbReadInterrupted /* a signal asked the tool to end */
} TevdbReadResult;

/* One line of standard input without its "\n" (a last line may lack it),
 * read straight from the descriptor: no stdio buffer keeps a copy, and a
 * later read starts on the next line. */
TevdbReadResult TevdbReadLine(char *buffer, size_t size);

/* Makes the process non-dumpable for the rest of its run: no core file,
 * and no other process of the same user may read its memory or
 * environment.  For when it holds a password or a session id. */
void TevdbKeepSecretsIn(void);

/* ---- Passwords (tevdb_password.c) ---- */

/* Where a command's password comes from, for its help. */
#define TEVDB_PASSWORD_SOURCES_HELP                                                      \
    "The password is asked for on the terminal without echo; with --password-stdin it\n" \
    "is read from standard input, one line; --password VALUE puts it on the command\n"   \
    "line, where other users of the device can see it (a warning says so).\n"

/* One password: from `given` (an option on the command line, with a
 * warning that others can see it), else one line of standard input with
 * --password-stdin, else asked for on the terminal without echo (twice
 * when `confirm`).  A new string, or NULL after a message with *outStatus
 * set. */
OBStringRef TevdbCreatePassword(const TevdbArguments *arguments, const char *given, const char *prompt, bool confirm,
                                int *outStatus);

/* ---- Output (tevdb_output.c) ---- */

void TevdbError(const char *format, ...) OB_FORMAT(1, 2);
void TevdbWarning(const char *format, ...) OB_FORMAT(1, 2);
/* A string of the UTF-8 text; NULL for text that is not UTF-8, or when
 * memory ran short (then said, see TevdbOutOfMemory). */
OBStringRef TevdbCreateText(const char *text);
/* Memory ran short: said once.  Whatever the command did, tevdb then
 * ends with kTevdbFailure, for its output or its outcome may lack
 * something. */
void TevdbOutOfMemory(void);
bool TevdbRanOutOfMemory(void);
/* The message of a library error object, after the command's name. */
void TevdbReportError(TevdbContext *context, const char *subject, OBErrorRef error);
/* A string's text into a buffer for messages (cut to fit). */
const char *TevdbText(OBStringRef string, char *buffer, size_t size);

/* A record: "name value" lines, or one JSON object. */
typedef struct {
    bool json;
    int fields;
} TevdbRecord;

void TevdbRecordBegin(TevdbRecord *record, bool json);
/* NULL prints "none" (JSON: null). */
void TevdbRecordText(TevdbRecord *record, const char *name, OBStringRef value);
void TevdbRecordNumber(TevdbRecord *record, const char *name, int64_t value);
/* present false prints "none" (JSON: null). */
void TevdbRecordOptionalNumber(TevdbRecord *record, const char *name, bool present, int64_t value);
void TevdbRecordBoolean(TevdbRecord *record, const char *name, bool value);
void TevdbRecordValue(TevdbRecord *record, const char *name, const TevdbValue *value);
void TevdbRecordEnd(TevdbRecord *record);

/* A value alone on its line: text as is, booleans "true"/"false", numbers
 * in decimal, bytes in hexadecimal. */
void TevdbPrintValue(const TevdbValue *value);
/* Data objects in their order: one a line, or a JSON array of strings. */
void TevdbPrintEvents(OBArrayRef events, bool json);
/* Strings, sorted: one a line, or a JSON array. */
void TevdbPrintList(OBArrayRef strings, bool json);

#endif
