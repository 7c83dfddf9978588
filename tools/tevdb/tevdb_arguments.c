/* SPDX-License-Identifier: MIT */
/*
 * tevdb_arguments.c - the command line: options anywhere, words in order.
 *
 * getopt would take "-5" in "set logger.state usage -5" for an option;
 * here a word that begins with '-' and a digit or '.' is a word.
 */
#include "tevdb.h"

#include <string.h>

/* Turns argv into a TevdbArguments in one pass from left to right. TevdbParseArguments sorts the
   arguments into words and options and hands the options to ParseLong or ParseShort; these look up
   the row in kOptions, fetch a value if the row asks for one, and let Store set the field. What is
   stored points into the argv strings, which must outlive the result. The first error ends the
   pass after a message and leaves the structure partly filled. Whether an option suits the command
   is not decided here; `given` records the bits for that. */
typedef enum {
    kOptionSocket,
    kOptionHost,
    kOptionPort,
    kOptionSession,
    kOptionUser,
    kOptionJson,
    kOptionHelp,
    kOptionVersion,
    kOptionType,
    kOptionMethod,
    kOptionPassword,
    kOptionOldPassword,
    kOptionPasswordStdin,
    kOptionForce
} OptionId;

typedef struct {
    const char *longName;
    char shortName; /* 0: none */
    bool takesValue;
    unsigned commandBit; /* 0 for a global option */
    OptionId id;
} Option;

/* Order matters for rows that share a command bit: "password" stands before "password-stdin", so
   TevdbOptionName gives "password" for their bit. */
static const Option kOptions[] = {
    {"socket", 's', true, 0, kOptionSocket},
    {"host", 'H', true, 0, kOptionHost},
    {"port", 'p', true, 0, kOptionPort},
    {"session", 'S', true, 0, kOptionSession},
    {"user", 'u', true, 0, kOptionUser},
    {"json", 'j', false, 0, kOptionJson},
    {"help", 'h', false, 0, kOptionHelp},
    {"version", 'V', false, 0, kOptionVersion},
    {"type", 't', true, kTevdbOptionType, kOptionType},
    {"method", 'm', true, kTevdbOptionMethod, kOptionMethod},
    {"password", 0, true, kTevdbOptionPassword, kOptionPassword},
    {"old-password", 0, true, kTevdbOptionOldPassword, kOptionOldPassword},
    {"password-stdin", 0, false, kTevdbOptionPassword, kOptionPasswordStdin},
    {"force", 'f', false, kTevdbOptionForce, kOptionForce},
};

static const Option *FindLong(const char *name, size_t length)
{
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; i++) {
        /* The name may run on into "=value", so its length is compared first. Equal lengths also
           rule out abbreviations: "pass" matches nothing, and "password" cannot match
           "password-stdin". */
        if (strlen(kOptions[i].longName) == length && strncmp(kOptions[i].longName, name, length) == 0)
            return &kOptions[i];
    }
    return NULL;
}

static const Option *FindShort(char name)
{
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; i++) {
        if (kOptions[i].shortName != 0 && kOptions[i].shortName == name)
            return &kOptions[i];
    }
    return NULL;
}

const char *TevdbOptionName(unsigned bit)
{
    /* The name is returned without its leading dashes. */
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; i++) {
        if (kOptions[i].commandBit == bit)
            return kOptions[i].longName;
    }
    return "?";
}

static void Store(TevdbArguments *arguments, const Option *option, const char *value)
{
    /* A global option's bit is 0 and leaves `given` as it was. A repeated option overwrites its
       earlier value, so the last one counts. */
    arguments->given |= option->commandBit;
    switch (option->id) {
    case kOptionSocket: arguments->socketPath = value; break;
    case kOptionHost: arguments->host = value; break;
    case kOptionPort: arguments->port = value; break;
    case kOptionSession: arguments->sessionId = value; break;
    case kOptionUser: arguments->userName = value; break;
    case kOptionJson: arguments->json = true; break;
    case kOptionHelp: arguments->help = true; break;
    case kOptionVersion: arguments->version = true; break;
    case kOptionType: arguments->type = value; break;
    case kOptionMethod: arguments->method = value; break;
    case kOptionPassword: arguments->password = value; break;
    case kOptionOldPassword: arguments->oldPassword = value; break;
    case kOptionPasswordStdin: arguments->passwordStdin = true; break;
    case kOptionForce: arguments->force = true; break;
    }
}

static bool IsWord(const char *argument)
{
    /* A lone "-" and an empty argument are words too. "--" is not, since its second character is
       neither a digit nor '.', so it reaches the test that ends the options. */
    if (argument[0] != '-' || argument[1] == '\0')
        return true;
    char next = argument[1];
    return (next >= '0' && next <= '9') || next == '.';
}

/* "--name", "--name=value" or "--name value"; *index moves past what it takes. */
static bool ParseLong(int argc, char **argv, int *index, TevdbArguments *arguments)
{
    const char *name = argv[*index] + 2;
    const char *equals = strchr(name, '=');
    /* The split is at the first '=': "--type=a=b" has the value "a=b", and "--type=" gives an
       empty value, not a missing one. */
    size_t length = equals != NULL ? (size_t)(equals - name) : strlen(name);
    const Option *option = FindLong(name, length);
    if (option == NULL) {
        TevdbError("unknown option '--%.*s'", (int)length, name);
        return false;
    }
    const char *value = NULL;
    if (option->takesValue) {
        if (equals != NULL) {
            value = equals + 1;
        } else if (*index + 1 < argc) {
            /* The next argument is taken whatever it looks like, even if it begins with '-'.
               Moving *index keeps the caller's loop from reading it again. */
            value = argv[++*index];
        } else {
            TevdbError("option '--%s' needs a value", option->longName);
            return false;
        }
    } else if (equals != NULL) {
        TevdbError("option '--%s' takes no value", option->longName);
        return false;
    }
    Store(arguments, option, value);
    return true;
}

/* "-j", "-jf", "-tinteger", "-t integer". */
static bool ParseShort(int argc, char **argv, int *index, TevdbArguments *arguments)
{
    const char *letters = argv[*index] + 1;
    for (size_t at = 0; letters[at] != '\0'; at++) {
        const Option *option = FindShort(letters[at]);
        if (option == NULL) {
            TevdbError("unknown option '-%c'", letters[at]);
            return false;
        }
        if (!option->takesValue) {
            Store(arguments, option, NULL);
            continue;
        }
        /* A letter that takes a value ends the group, for the rest of it is the value: in
           "-jtlong", j is set and then t gets "long". */
        if (letters[at + 1] != '\0') {
            Store(arguments, option, letters + at + 1);
        } else if (*index + 1 < argc) {
            Store(arguments, option, argv[++*index]);
        } else {
            TevdbError("option '-%c' needs a value", letters[at]);
            return false;
        }
        return true;
    }
    return true;
}

bool TevdbParseArguments(int argc, char **argv, TevdbArguments *arguments)
{
    memset(arguments, 0, sizeof *arguments);
    /* Words are gathered in place: argv[1..] is reordered, never grown. */
    arguments->words = argv + 1;
    bool optionsEnded = false;
    for (int index = 1; index < argc; index++) {
        char *argument = argv[index];
        bool ok = true;
        /* The slot written is never past the one being read, so no unread argument is lost: in
           "--json get key", "get" moves from argv[2] to argv[1]. No NULL is put after the last
           word, so readers must go by wordCount. */
        if (optionsEnded || IsWord(argument))
            arguments->words[arguments->wordCount++] = argument;
        else if (strcmp(argument, "--") == 0)
            optionsEnded = true;
        else if (argument[1] == '-')
            ok = ParseLong(argc, argv, &index, arguments);
        else
            ok = ParseShort(argc, argv, &index, arguments);
        if (!ok)
            return false;
    }
    return true;
}
