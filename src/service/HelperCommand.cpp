// SPDX-License-Identifier: MIT
/*
 * HelperCommand.cpp - reading, checking and starting a helper command.
 */
#include "HelperCommandPrivate.h"

#include "Configuration.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

/* The search path execvp uses when PATH is unset (glibc's). */
const char kDefaultSearchPath[] = "/bin:/usr/bin";

const char kSysfs[] = "/sys";

/* The f_type of every FUSE mount, "fuseblk" and "fuse.*" alike. */
constexpr unsigned long kFuseSuperMagic = 0x65735546;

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

/* Cuts `directory` to its parent; false when it is "/" already. */
bool ToParent(char *directory)
{
    if (std::strcmp(directory, "/") == 0)
        return false;
    char *slash = std::strrchr(directory, '/');
    slash[slash == directory ? 1 : 0] = '\0';
    return true;
}

/* The file (its status `file`, taken from its descriptor) at `path`
 * (absolute, without symbolic links) and every directory above it: owned
 * by a trusted account, writable by no other.  A writable directory with
 * the sticky bit passes, as /tmp does: in it, nobody but its owner and
 * root can rename or remove what another account owns. */
bool CheckChain(const char *path, const struct stat &file, char *reason)
{
    if (!S_ISREG(file.st_mode))
        return Reason(reason, "%s is not a regular file", path);
    struct stat status = file;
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
        if (!ToParent(directory))
            return true;
        if (lstat(directory, &status) != 0)
            return Reason(reason, "%s: %s", directory, std::strerror(errno));
    }
}

/* ---- Where the file came from ---- */

/* The sysfs directory of the disk that holds block device `device`: its
 * own for a whole disk, its parent's for a partition.  False when
 * sysfs has no entry for it. */
bool FindDisk(dev_t device, const char *sysfs, char (&disk)[PATH_MAX])
{
    char entry[PATH_MAX];
    int written = std::snprintf(entry, sizeof entry, "%s/dev/block/%u:%u", sysfs, major(device), minor(device));
    if (written < 0 || size_t(written) >= sizeof entry || realpath(entry, disk) == nullptr)
        return false;
    char partition[PATH_MAX];
    written = std::snprintf(partition, sizeof partition, "%s/partition", disk);
    if (written > 0 && size_t(written) < sizeof partition && access(partition, F_OK) == 0)
        ToParent(disk);
    return true;
}

/* Does the attribute `name` of the sysfs directory read "1"? */
bool AttributeIsOne(const char *directory, const char *name)
{
    char path[PATH_MAX];
    int written = std::snprintf(path, sizeof path, "%s/%s", directory, name);
    if (written < 0 || size_t(written) >= sizeof path)
        return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char first = '\0';
    ssize_t got = read(fd, &first, 1);
    close(fd);
    return got == 1 && first == '1';
}

/* A USB bus ("usb1", the root hub every USB device hangs from) or an MMC
 * host ("mmc0", "mmc0:aaaa"): "usb" or "mmc" and a digit. */
bool IsUsbOrMmcComponent(const char *component)
{
    return (std::strncmp(component, "usb", 3) == 0 || std::strncmp(component, "mmc", 3) == 0) &&
           std::isdigit(static_cast<unsigned char>(component[3])) != 0;
}

/* Is the disk, by its place in the device tree below `sysfs`, attached
 * over USB or MMC? */
bool AttachedOverUsbOrMmc(const char *disk, const char *sysfs)
{
    char root[PATH_MAX];
    const char *below = disk;
    if (realpath(sysfs, root) != nullptr && std::strncmp(disk, root, std::strlen(root)) == 0)
        below = disk + std::strlen(root);
    for (const char *component = below; component != nullptr; component = std::strchr(component, '/')) {
        component += *component == '/' ? 1 : 0;
        if (IsUsbOrMmcComponent(component))
            return true;
    }
    return false;
}

/* Why what lies on the file system of `device` (f_type `type`) may come
 * from another account, or NULL.  A FUSE daemon, which may be any
 * account's, answers every lookup and every stat: the owners and modes
 * it shows prove nothing, and what a name leads to may change between
 * the check and the exec.  A card or stick brings the owners and modes
 * it was written with, wherever that was. */
const char *SuppliedFileSystem(unsigned long type, dev_t device, dev_t rootDevice)
{
    if (type == kFuseSuperMagic)
        return "on a FUSE file system";
    switch (__HelperCommandMediaOf(device, rootDevice, kSysfs)) {
    case kHelperCommandMediaFixed: return nullptr;
    case kHelperCommandMediaRemovable: return "on removable media";
    case kHelperCommandMediaUnknown: break;
    }
    return "on a block device that /sys does not show";
}

/* The mount flags of the file's own file system that say it is meant
 * for files of other accounts (every mount made for a user, as udisks
 * and fusermount make them, has both): nosuid, where no file may raise
 * privileges by exec, as running it as root would; nodev. */
const char *ForeignMount(unsigned long flags)
{
    if ((flags & ST_NOSUID) != 0)
        return "on a file system mounted nosuid";
    if ((flags & ST_NODEV) != 0)
        return "on a file system mounted nodev";
    return nullptr;
}

/* The file system the file (open as `fd`, status `file`) lies on, and
 * those of the directories above it, are the device's own.  What runs is
 * the file, so its mount's flags count too; a directory's do not (/tmp
 * and /run are nosuid on many systems, and a file system mounted below
 * them by root is still root's), but a directory on FUSE or on a card
 * could be changed or taken away under a mount made below it. */
bool CheckFileSystems(const char *path, int fd, const struct stat &file, char *reason)
{
    struct stat root;
    const dev_t rootDevice = stat("/", &root) == 0 ? root.st_dev : makedev(0, 0);
    /* f_flags holds the mount's ST_ flags, as statvfs's f_flag does. */
    struct statfs fileSystem;
    if (fstatfs(fd, &fileSystem) != 0)
        return Reason(reason, "%s: %s", path, std::strerror(errno));
    const char *why = SuppliedFileSystem(static_cast<unsigned long>(fileSystem.f_type), file.st_dev, rootDevice);
    if (why == nullptr)
        why = ForeignMount(static_cast<unsigned long>(fileSystem.f_flags));
    if (why != nullptr)
        return Reason(reason, "%s is %s", path, why);

    /* A directory on the device of the one below it lies on the same
     * file system, already judged. */
    char directory[PATH_MAX];
    std::snprintf(directory, sizeof directory, "%s", path);
    dev_t judged = file.st_dev;
    while (ToParent(directory)) {
        struct stat status;
        if (lstat(directory, &status) != 0)
            return Reason(reason, "%s: %s", directory, std::strerror(errno));
        if (status.st_dev == judged)
            continue;
        judged = status.st_dev;
        if (statfs(directory, &fileSystem) != 0)
            return Reason(reason, "%s: %s", directory, std::strerror(errno));
        why = SuppliedFileSystem(static_cast<unsigned long>(fileSystem.f_type), status.st_dev, rootDevice);
        if (why != nullptr)
            return Reason(reason, "%s is %s", directory, why);
    }
    return true;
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

HelperCommandMedia __HelperCommandMediaOf(dev_t device, dev_t trustedDevice, const char *sysfs)
{
    if (major(device) == 0 || device == trustedDevice)
        return kHelperCommandMediaFixed; /* an anonymous device has no disk behind it */
    char disk[PATH_MAX];
    if (!FindDisk(device, sysfs, disk))
        return kHelperCommandMediaUnknown;
    char trusted[PATH_MAX];
    if (major(trustedDevice) != 0 && FindDisk(trustedDevice, sysfs, trusted) && std::strcmp(disk, trusted) == 0)
        return kHelperCommandMediaFixed;
    if (AttributeIsOne(disk, "removable") || AttachedOverUsbOrMmc(disk, sysfs))
        return kHelperCommandMediaRemovable;
    return kHelperCommandMediaFixed;
}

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
    /* One descriptor for the file: its owner, its mode and its file
     * system are those of one file, even if the name is swapped meanwhile. */
    int fd = open(real, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Reason(reason, "%s: %s", real, std::strerror(errno));
    struct stat file;
    bool trusted = fstat(fd, &file) == 0 ? CheckChain(real, file, reason) && CheckFileSystems(real, fd, file, reason)
                                         : Reason(reason, "%s: %s", real, std::strerror(errno));
    close(fd);
    if (trusted)
        std::memcpy(resolved, real, std::strlen(real) + 1);
    return trusted;
}

bool HelperCommandFind(HelperCommand *command, OBStringRef subKey, OBStringRef defaultCommand, char *reason)
{
    OBHolder<OBStringRef> text(subKey != nullptr ? CreateCommandText(subKey, defaultCommand)
                                                 : static_cast<OBStringRef>(OBRetain(defaultCommand)));
    const char *refusal = CheckCommand(text.get(), command->text);
    if (refusal != nullptr)
        return Reason(reason, "%s", refusal);
    return HelperCommandResolveTrusted(command->text, command->path, reason);
}

bool HelperCommandRead(HelperCommand *command, OBStringRef subKey, OBStringRef defaultCommand)
{
    char reason[kHelperCommandReasonSize];
    if (!HelperCommandFind(command, subKey, defaultCommand, reason)) {
        OBLog(ConfigurationGetLogLevel(), "the command in device.environment/%@ cannot be run: %s", subKey, reason);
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
