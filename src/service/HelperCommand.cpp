/*
 * HelperCommand.cpp - reading, checking and starting a helper command.
 */
#include "HelperCommand.h"

#include "Configuration.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* The search path execvp uses when PATH is unset (glibc's). */
const char kDefaultSearchPath[] = "/bin:/usr/bin";

/* Writes why into `reason`, cut to its room (a path may be long). */
bool Reason(char *reason, const char *format, const char *path, const char *detail = "")
{
    if (std::snprintf(reason, kHelperCommandReasonSize, format, path, detail) < 0)
        reason[0] = '\0';
    return false;
}

bool TrustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

/* The first file of that name on PATH that exec would run, as execvp
 * finds it: a directory, a missing or non-executable entry is passed
 * over.  An empty element is the working directory, as for execvp. */
bool FindInSearchPath(const char *name, char (&candidate)[PATH_MAX])
{
    const char *search = std::getenv("PATH");
    if (search == nullptr)
        search = kDefaultSearchPath;
    for (const char *element = search;; element++) {
        const char *end = std::strchr(element, ':');
        if (end == nullptr)
            end = element + std::strlen(element);
        int length = int(end - element);
        int written = length > 0 ? std::snprintf(candidate, sizeof candidate, "%.*s/%s", length, element, name)
                                 : std::snprintf(candidate, sizeof candidate, "./%s", name);
        struct stat status;
        if (written > 0 && size_t(written) < sizeof candidate && stat(candidate, &status) == 0 &&
            S_ISREG(status.st_mode) && faccessat(AT_FDCWD, candidate, X_OK, AT_EACCESS) == 0)
            return true;
        if (*end == '\0')
            return false;
        element = end;
    }
}

/* `path` (absolute, without symbolic links) and every directory above it:
 * owned by a trusted account, writable by no other.  A writable directory
 * with the sticky bit passes, as /tmp does: in it, nobody but its owner
 * and root can rename or remove what another account owns. */
bool CheckChain(const char *path, char *reason)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return Reason(reason, "%s: %s", path, std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return Reason(reason, "%s is not a regular file", path);
    char directory[PATH_MAX];
    std::snprintf(directory, sizeof directory, "%s", path);
    for (;;) {
        if (!TrustedOwner(status.st_uid)) {
            char uid[24];
            std::snprintf(uid, sizeof uid, "%lu", static_cast<unsigned long>(status.st_uid));
            return Reason(reason, "%s is owned by uid %s, not a trusted account", directory, uid);
        }
        bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (shared && !(S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0))
            return Reason(reason, "%s is writable by other accounts", directory);
        if (std::strcmp(directory, "/") == 0)
            return true;
        char *slash = std::strrchr(directory, '/');
        slash[slash == directory ? 1 : 0] = '\0';
        if (lstat(directory, &status) != 0)
            return Reason(reason, "%s: %s", directory, std::strerror(errno));
    }
}

/* Why the text cannot be run as a command, or NULL when it can; fills
 * `path` when it can. */
const char *CheckCommand(OBStringRef text, char (&path)[kHelperCommandPathSize])
{
    if (text == nullptr)
        return "not UTF-8 text";
    if (OBStringGetLength(text) == 0)
        return "empty";
    if (OBStringGetFileSystemRepresentation(text, path, kHelperCommandPathSize))
        return nullptr;
    /* Run cut to the buffer, the text could name another program. */
    if (OBStringGetMaximumSizeOfFileSystemRepresentation(text) > kHelperCommandPathSize)
        return "longer than a path buffer holds";
    return "holds a NUL";
}

/* The text of the configured value; the default when there is none or no
 * reply came. */
OBStringRef CreateCommandText(OBStringRef subKey, OBStringRef defaultCommand)
{
    OBHolder<OBTypeRef> value(
        DatabaseCopyTypeValue(ConfigurationGetDatabase(), OBSTR("device.environment"), subKey, 0));
    if (!value || OBGetTypeID(value.get()) == OBNullGetTypeID())
        return static_cast<OBStringRef>(OBRetain(defaultCommand));
    return _ConfigurationCreateTextFromValue(value.get());
}

int ExecWithArguments(const HelperCommand *command, const void *argv)
{
    return HelperCommandExec(command, static_cast<const char *const *>(argv));
}

} // namespace

bool HelperCommandResolveTrusted(const char *text, char *resolved, char *reason)
{
    char candidate[PATH_MAX];
    if (std::strchr(text, '/') == nullptr) {
        if (!FindInSearchPath(text, candidate))
            return Reason(reason, "%s is not found on PATH", text);
    } else if (text[0] != '/') {
        /* It would name another file in each working directory. */
        return Reason(reason, "%s is a relative path", text);
    } else {
        std::snprintf(candidate, sizeof candidate, "%s", text);
    }
    /* The real path, every symbolic link resolved, is what is checked and
     * what runs: a link in a safe place may point into an unsafe one, and
     * the link's own place says nothing about its target.  Running the
     * resolved path leaves no link to be changed between check and exec. */
    char real[PATH_MAX];
    if (realpath(candidate, real) == nullptr)
        return Reason(reason, "%s: %s", candidate, std::strerror(errno));
    if (std::strlen(real) >= kHelperCommandPathSize)
        return Reason(reason, "%s is longer than a path buffer holds", real);
    if (!CheckChain(real, reason))
        return false;
    std::memcpy(resolved, real, std::strlen(real) + 1);
    return true;
}

bool HelperCommandRead(HelperCommand *command, OBStringRef subKey, OBStringRef defaultCommand)
{
    OBHolder<OBStringRef> text(CreateCommandText(subKey, defaultCommand));
    const char *refusal = CheckCommand(text.get(), command->text);
    char reason[kHelperCommandReasonSize];
    if (refusal == nullptr && !HelperCommandResolveTrusted(command->text, command->path, reason))
        refusal = reason;
    if (refusal != nullptr) {
        OBLog(ConfigurationGetLogLevel(), "the command in device.environment/%@ cannot be run: %s", subKey, refusal);
        return false;
    }
    return true;
}

pid_t HelperCommandStart(const HelperCommand *command, const char *const argv[])
{
    return HelperCommandStartWith(command, ExecWithArguments, argv);
}

pid_t HelperCommandStartWith(const HelperCommand *command, HelperCommandChildFunction child, const void *context)
{
    pid_t pid = fork();
    if (pid == 0) {
        TevResetSignalsForExec();
        child(command, context);
        _exit(127);
    }
    return pid;
}

int HelperCommandExec(const HelperCommand *command, const char *const argv[])
{
    /* An absolute path: no search.  execvp still hands a file without a
     * "#!" line to the shell, as before. */
    return execvp(command->path, const_cast<char *const *>(argv));
}
