// SPDX-License-Identifier: MIT
/*
 * Starting a helper command: what is read from "device.environment" and
 * what is refused before any child is started, the child's command line,
 * and how each caller treats a command that cannot be run.
 */
#include "Accounts.h"
#include "ButtonPrivate.h"
#include "HelperCommandPrivate.h"
#include "PrivateWorld.h"
#include "RecoverPrivate.h"
#include "SdCardPrivate.h"
#include "ServiceProcessTestSupport.h"
#include "StatusPrivate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fuse.h>
#include <ostream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Argv = std::vector<std::string>;

/* ---- Reading and checking the command ---- */

/* The file's real path, as the service runs it; empty when it is missing. */
std::string RealPath(const std::string &path)
{
    // realpath writes up to PATH_MAX bytes, NUL included, and resolves links and repeated slashes.
    // An expected path built here is therefore in the same form as command.path.
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : "";
}

// Defined before kLongest and the case tables, because their initializers use it. Objects at
// namespace scope in one source file are initialized in the order they are defined, so moving this
// below them would build them from an unconstructed string.
const std::string kStandInSudo = STANDIN_BIN_DIR "/TevSudo";

// One value of the "sudoCommand" field and what HelperCommandRead makes of it. The value is a
// std::string, not a C string, because one case holds a NUL in the middle.
struct ReadCase {
    const char *name;
    // Keeps a missing field apart from an empty one: missing gives the default command, while a
    // stored empty string is refused as "empty".
    bool stored;         /* else no value at all */
    std::string value;   /* the stored bytes */
    // The whole text after "cannot be run: " in the log line, compared exactly. A null pointer
    // means the command is accepted.
    const char *refusal; /* why it is refused, or none */
    std::string path;    /* the path that runs, when not refused */
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ReadCase &read, std::ostream *out)
{
    *out << read.name;
}

/* 1023 bytes, the buffer with its NUL, naming the stand-in through extra slashes. */
const std::string kLongest =
    STANDIN_BIN_DIR + std::string(1023 - kStandInSudo.size(), '/') + "/TevSudo";

// kLongest is the directory, 1023 minus the length of kStandInSudo in slashes, then "/TevSudo",
// which makes 1023 bytes; one more "y" makes 1024 and leaves no room for the NUL. The NUL case
// passes its length, 7 + 1 + 8 = 16, because the constructor would otherwise stop after "TevSudo".
// Blanks are not trimmed: the refusal repeats the name with its leading and trailing blank.
const ReadCase kReadCases[] = {
    {"NoValueGivesTheDefault", false, "", nullptr, RealPath(kStandInSudo)},
    {"NameSearchedInPath", true, "TevTransfer", nullptr, RealPath(STANDIN_BIN_DIR "/TevTransfer")},
    {"AbsolutePath", true, kStandInSudo, nullptr, RealPath(kStandInSudo)},
    {"LongestThatFits", true, kLongest, nullptr, RealPath(kStandInSudo)},
    {"Blanks", true, " Tev Sudo ", " Tev Sudo  is not found on PATH", ""},
    {"Empty", true, "", "empty", ""},
    {"OneByteTooLong", true, kLongest + "y", "longer than a path buffer holds", ""},
    {"HoldsANul", true, std::string("TevSudo\0--format", 16), "holds a NUL", ""},
    {"NotUtf8", true, "Tev\xff\xfeSudo", "not UTF-8 text", ""},
};

class HelperCommandReading : public ::testing::TestWithParam<ReadCase> {};

// The log is emptied after the field is stored, so that the lines compared below come from the
// read alone. Both outcomes end by checking that reading a command started no child.
TEST_P(HelperCommandReading, RefusesWhatCannotBeRunBeforeAnyChild)
{
    const ReadCase &c = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        if (c.stored)
            service.SetHashField("device.environment", "sudoCommand", c.value);
        service.TakeLogLines();

        HelperCommand command;
        const bool usable = HelperCommandRead(&command, OBSTR("sudoCommand"), OBSTR("TevSudo"));

        EXPECT_EQ(usable, c.refusal == nullptr);
        if (usable) {
            // The text keeps the stored bytes as they are, while the path is the resolved one: for
            // kLongest the text still has all its slashes and the path has none of the extra ones.
            EXPECT_EQ(std::string(command.text), c.stored ? c.value : "TevSudo");
            ASSERT_FALSE(c.path.empty());
            EXPECT_EQ(std::string(command.path), c.path);
            EXPECT_EQ(service.TakeLogLines(), Lines{});
        } else {
            // One line and no other, naming the hash and the field. For the empty value it ends in
            // "sudoCommand cannot be run: empty".
            EXPECT_EQ(service.TakeLogLines(),
                      Lines{std::string("the command in device.environment/sudoCommand cannot be run: ") + c.refusal});
        }
        EXPECT_FALSE(HasChildren());
    });
}

// The case name becomes part of the test name, so it must be unique within its table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, HelperCommandReading, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

/* ---- Whose command it is ---- */

/* One entry of a tree made for a case, under a fresh directory "@". */
struct Entry {
    // Joined to the root with a slash. A directory must be listed before what lies in it, since
    // MakeTree creates the entries in order and makes no missing parents.
    std::string path; /* under "@" */
    mode_t mode;      /* S_IFDIR or S_IFREG with the permission bits */
    uid_t owner = 0;
    // When not empty, the entry becomes a link whatever its mode says.
    std::string linkTo = ""; /* a symbolic link to this, "@" for the root */
};

// A tree, the way a command is looked up in it, and the outcome. An empty refusal means the
// command must resolve to `runs`; otherwise `runs` stays empty and is not looked at.
struct TrustCase {
    const char *name;
    std::vector<Entry> tree;
    std::string searchPath; /* PATH, "@" for the root */
    std::string command;    /* "@" for the root */
    std::string runs;       /* the path that would run, or */
    std::string refusal;    /* why nothing runs */
};

void PrintTo(const TrustCase &trust, std::ostream *out)
{
    *out << trust.name;
}

// Puts the root in place of each "@": with root "/tmp/trust-abc", "@/none:@/bin" becomes
// "/tmp/trust-abc/none:/tmp/trust-abc/bin". It serves for commands, PATH, link targets and
// expected reasons alike, so the tables need not know the random directory name.
std::string AtRoot(std::string text, const std::string &root)
{
    // The search goes on after the inserted root, not at its start, so an "@" within the root
    // itself would not be replaced again and the loop ends.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size()))
        text.replace(at, 1, root);
    return text;
}

/* The command (with "@" for the root) runs the file `runs`, or is refused
 * for `refusal` when that is not empty. */
void ExpectResolution(const std::string &root, const std::string &command, const std::string &runs,
                      const std::string &refusal)
{
    // Both start as empty strings because the failure messages below print them even when the call
    // left one of them unwritten.
    char resolved[kHelperCommandPathSize] = "";
    char reason[kHelperCommandReasonSize] = "";
    const bool trusted = HelperCommandResolveTrusted(AtRoot(command, root).c_str(), resolved, reason);
    if (refusal.empty()) {
        EXPECT_TRUE(trusted) << reason;
        EXPECT_EQ(std::string(resolved), AtRoot(runs, root));
    } else {
        EXPECT_FALSE(trusted) << resolved;
        // The whole reason is compared, so a refusal on other grounds than the expected one fails
        // the case too.
        EXPECT_EQ(std::string(reason), AtRoot(refusal, root));
    }
}

/* Makes the tree under `root` as root would: owner and mode set after
 * creation, so that no umask interferes. */
bool MakeTree(const std::string &root, const std::vector<Entry> &tree)
{
    // Runs in table order and stops at the first entry that cannot be made.
    for (const Entry &entry : tree) {
        const std::string path = root + "/" + entry.path;
        bool made;
        if (!entry.linkTo.empty())
            made = symlink(AtRoot(entry.linkTo, root).c_str(), path.c_str()) == 0;
        else if (S_ISDIR(entry.mode))
            made = mkdir(path.c_str(), 0700) == 0;
        else
            made = std::filesystem::copy_file(kStandInSudo, path);
        // Links skip both calls because chown and chmod follow them: for "bin/tool" linking to
        // "@/shared/tool", chmod with mode 0 would take all permissions from the target. The mask
        // 07777 drops the type bits but keeps the sticky bit of 01777.
        if (!made || (entry.linkTo.empty() && (chown(path.c_str(), entry.owner, 0) != 0 ||
                                                chmod(path.c_str(), entry.mode & 07777) != 0))) {
            // A fatal assertion needs a function returning void, so this records the failure and
            // returns false; the caller's ASSERT_TRUE then ends the case.
            ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The type bit is part of the constant because MakeTree reads it to tell a directory from a file.
constexpr mode_t kDir = S_IFDIR | 0755;
constexpr mode_t kTool = S_IFREG | 0755;
// The expected reasons spell this number out as "uid 65534", so the two must change together.
constexpr uid_t kNobody = 65534;

// clang-format off
const TrustCase kTrustCases[] = {
    {"BareNameOnPathInASafeDirectory", {{"bin", kDir}, {"bin/tool", kTool}},
     "@/none:@/bin", "tool", "@/bin/tool", ""},
    {"AbsolutePathInASafeDirectory", {{"bin", kDir}, {"bin/tool", kTool}},
     "", "@/bin/tool", "@/bin/tool", ""},
    {"FirstMatchOnPathIsTheOneChecked", {{"unsafe", S_IFDIR | 0777}, {"unsafe/tool", kTool}, {"bin", kDir}, {"bin/tool", kTool}},
     "@/unsafe:@/bin", "tool", "", "@/unsafe is writable by other accounts"},
    {"DirectoryAndNonExecutableOnPathArePassedOver",
     {{"a", kDir}, {"a/tool", kDir}, {"b", kDir}, {"b/tool", S_IFREG | 0644}, {"c", kDir}, {"c/tool", kTool}},
     "@/a:@/b:@/c", "tool", "@/c/tool", ""},
    {"NameNotOnPath", {{"bin", kDir}}, "@/bin", "tool", "", "tool is not found on PATH"},
    {"RelativePathWithASlash", {{"bin", kDir}, {"bin/tool", kTool}}, "@", "bin/tool", "", "bin/tool is a relative path"},
    {"RelativePathInTheWorkingDirectory", {}, "", "./tool", "", "./tool is a relative path"},
    {"MissingFile", {{"bin", kDir}}, "", "@/bin/tool", "", "@/bin/tool: No such file or directory"},
    {"FileGroupWritable", {{"bin", kDir}, {"bin/tool", S_IFREG | 0775}},
     "", "@/bin/tool", "", "@/bin/tool is writable by other accounts"},
    {"FileWorldWritable", {{"bin", kDir}, {"bin/tool", S_IFREG | 0757}},
     "", "@/bin/tool", "", "@/bin/tool is writable by other accounts"},
    {"FileOwnedByAnotherAccount", {{"bin", kDir}, {"bin/tool", kTool, kNobody}},
     "", "@/bin/tool", "", "@/bin/tool is owned by uid 65534, not a trusted account"},
    {"ParentWorldWritableWithoutStickyBit", {{"shared", S_IFDIR | 0777}, {"shared/bin", kDir}, {"shared/bin/tool", kTool}},
     "", "@/shared/bin/tool", "", "@/shared is writable by other accounts"},
    {"ParentOwnedByAnotherAccount", {{"home", kDir, kNobody}, {"home/tool", kTool}},
     "@/home", "tool", "", "@/home is owned by uid 65534, not a trusted account"},
    {"StickyRootDirectoryLikeTmp", {{"tmp", S_IFDIR | 01777}, {"tmp/bin", kDir}, {"tmp/bin/tool", kTool}},
     "@/tmp/bin", "tool", "@/tmp/bin/tool", ""},
    {"StickyDirectoryOfAnotherAccount", {{"tmp", S_IFDIR | 01777, kNobody}, {"tmp/tool", kTool}},
     "", "@/tmp/tool", "", "@/tmp is owned by uid 65534, not a trusted account"},
    {"SymlinkIntoAnUnsafePlace", {{"shared", S_IFDIR | 0777}, {"shared/tool", kTool}, {"bin", kDir}, {"bin/tool", 0, 0, "@/shared/tool"}},
     "@/bin", "tool", "", "@/shared is writable by other accounts"},
    {"SymlinkInAnUnsafePlaceToASafeFileRunsTheTarget",
     {{"bin", kDir}, {"bin/real", kTool}, {"shared", S_IFDIR | 0777}, {"shared/tool", 0, 0, "@/bin/real"}},
     "", "@/shared/tool", "@/bin/real", ""},
    {"SymlinkedDirectoryOnPath", {{"opt", kDir}, {"opt/tool", kTool}, {"bin", 0, 0, "@/opt"}},
     "@/bin", "tool", "@/opt/tool", ""},
};
// clang-format on

class HelperCommandTrust : public ::testing::TestWithParam<TrustCase> {};

/* The fresh directory lies in the private world's /tmp (root's, sticky,
 * as on the device), so its own chain is a safe one. */
TEST_P(HelperCommandTrust, RunsOnlyWhatNoOtherAccountCanHavePutThere)
{
    const TrustCase &c = GetParam();
    // Done for the owners in the tree before anything is made: chown to an account that the user
    // namespace does not map fails, and the tree could not be built as the case describes it.
    for (const Entry &entry : c.tree)
        TEV_SKIP_UNLESS_ACCOUNT_MAPPED(entry.owner);
    // The working directory is the root of the tree, so in the case "bin/tool" the relative path
    // names a file that exists and could run. Its refusal is thus for being relative and not for
    // being missing. PATH is replaced as a whole, so tools of the machine cannot be the match.
    TEV_IN_PRIVATE_WORLD({
        char made[] = "/tmp/trust-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        const std::string root = made;
        ASSERT_TRUE(MakeTree(root, c.tree));
        setenv("PATH", AtRoot(c.searchPath, root).c_str(), 1);
        ASSERT_EQ(chdir(root.c_str()), 0);

        ExpectResolution(root, c.command, c.runs, c.refusal);
    });
}

INSTANTIATE_TEST_SUITE_P(Trees, HelperCommandTrust, ::testing::ValuesIn(kTrustCases),
                         [](const ::testing::TestParamInfo<TrustCase> &info) { return std::string(info.param.name); });

/* ---- Which file systems it may lie on ---- */

/* A tmpfs made for a case, at a path under "@" (root's, mode 0755). */
struct Mount {
    // Both the mount point and the path under which the tree's entries reach into the mount. A
    // nested one such as "tmp/fs" must follow "tmp", because its directory is made inside the
    // first mount.
    std::string at;
    // Also read by MakeReadOnly, which acts on the entries with MS_RDONLY once the tree is in
    // place.
    unsigned long flags; /* MS_NOSUID, MS_NODEV, MS_RDONLY, or 0 */
};

// Like TrustCase, with mounts made before the tree. The case with both nosuid and nodev expects
// the nosuid reason, and the world-writable tool on a nosuid mount expects the reason about its
// permissions, so the table also fixes the order in which the checks speak.
struct FileSystemCase {
    const char *name;
    std::vector<Mount> mounts; /* made in order, before the tree */
    std::vector<Entry> tree;
    std::string searchPath;
    std::string command;
    std::string runs;
    std::string refusal;
};

void PrintTo(const FileSystemCase &fileSystem, std::ostream *out)
{
    *out << fileSystem.name;
}

// First of three steps: MakeMounts, MakeTree, MakeReadOnly. A tree made before its mount would be
// hidden under the empty tmpfs.
bool MakeMounts(const std::string &root, const std::vector<Mount> &mounts)
{
    for (const Mount &made : mounts) {
        const std::string at = root + "/" + made.at;
        /* A read-only one is filled before it is made read-only. */
        const unsigned long flags = made.flags & ~MS_RDONLY;
        // The explicit mode matters: a tmpfs root is 01777 by default, which would bring the
        // directory checks into cases that are about the mount.
        if (mkdir(at.c_str(), 0755) != 0 || mount("tmpfs", at.c_str(), "tmpfs", flags, "mode=0755") != 0) {
            ADD_FAILURE() << "cannot mount a tmpfs on " << at << ": " << std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Last of the three steps, since no entry could be created on the mount afterwards.
bool MakeReadOnly(const std::string &root, const std::vector<Mount> &mounts)
{
    for (const Mount &made : mounts) {
        const std::string at = root + "/" + made.at;
        // A remount replaces the mount's flags rather than adding to them, so the entry's whole
        // set is passed again; MS_RDONLY alone would drop a nosuid or nodev. The source and type
        // are ignored for a remount and may be null.
        if ((made.flags & MS_RDONLY) != 0 &&
            mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | made.flags, nullptr) != 0) {
            ADD_FAILURE() << "cannot make " << at << " read-only: " << std::strerror(errno);
            return false;
        }
    }
    return true;
}

// clang-format off
const FileSystemCase kFileSystemCases[] = {
    {"PlainMount", {{"fs", 0}}, {{"fs/tool", kTool}}, "", "@/fs/tool", "@/fs/tool", ""},
    {"ReadOnlyMount", {{"fs", MS_RDONLY}}, {{"fs/tool", kTool}}, "", "@/fs/tool", "@/fs/tool", ""},
    {"MountedNosuid", {{"card", MS_NOSUID}}, {{"card/tool", kTool}},
     "", "@/card/tool", "", "@/card/tool is on a file system mounted nosuid"},
    {"MountedNodev", {{"card", MS_NODEV}}, {{"card/tool", kTool}},
     "", "@/card/tool", "", "@/card/tool is on a file system mounted nodev"},
    {"MountedForAUserAsUdisksDoes", {{"card", MS_NOSUID | MS_NODEV}}, {{"card/bin", kDir}, {"card/bin/tool", kTool}},
     "", "@/card/bin/tool", "", "@/card/bin/tool is on a file system mounted nosuid"},
    {"PlainMountBelowANosuidOneLikeTmp", {{"tmp", MS_NOSUID | MS_NODEV}, {"tmp/fs", 0}}, {{"tmp/fs/tool", kTool}},
     "", "@/tmp/fs/tool", "@/tmp/fs/tool", ""},
    {"LinkOnAPlainMountToANosuidOne", {{"fs", 0}, {"card", MS_NOSUID}},
     {{"card/tool", kTool}, {"fs/tool", 0, 0, "@/card/tool"}},
     "", "@/fs/tool", "", "@/card/tool is on a file system mounted nosuid"},
    {"FirstMatchOnPathOnANosuidMount", {{"card", MS_NOSUID}, {"bin", 0}}, {{"card/tool", kTool}, {"bin/tool", kTool}},
     "@/card:@/bin", "tool", "", "@/card/tool is on a file system mounted nosuid"},
    {"OwnersAreCheckedBeforeTheMount", {{"card", MS_NOSUID}}, {{"card/tool", S_IFREG | 0777}},
     "", "@/card/tool", "", "@/card/tool is writable by other accounts"},
};
// clang-format on

class HelperCommandFileSystem : public ::testing::TestWithParam<FileSystemCase> {};

/* Real mounts in the private world's own mount namespace. */
TEST_P(HelperCommandFileSystem, RunsOnlyFromTheDevicesOwnFileSystems)
{
    const FileSystemCase &c = GetParam();
    // The steps depend on this order: mounts, then the tree in them, then read-only. PATH is set
    // last, as nothing before it looks a command up.
    TEV_IN_PRIVATE_WORLD({
        char made[] = "/tmp/mounts-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        const std::string root = made;
        ASSERT_TRUE(MakeMounts(root, c.mounts));
        ASSERT_TRUE(MakeTree(root, c.tree));
        ASSERT_TRUE(MakeReadOnly(root, c.mounts));
        setenv("PATH", AtRoot(c.searchPath, root).c_str(), 1);

        ExpectResolution(root, c.command, c.runs, c.refusal);
    });
}

INSTANTIATE_TEST_SUITE_P(Mounts, HelperCommandFileSystem, ::testing::ValuesIn(kFileSystemCases),
                         [](const ::testing::TestParamInfo<FileSystemCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- FUSE ---- */

/* A FUSE file system served by a child of the test: a root directory
 * holding "tool" (a root-owned 0755 file) and "sub" (a directory), each
 * root's with mode 0755, as the daemon claims.  It answers what a path
 * lookup, a stat and a statfs ask and refuses the rest (ENOSYS). */
class FuseStandIn {
public:
    /* Mounts it at `at` (an empty directory); false with why. */
    bool mount(const std::string &at, std::string *why)
    {
        // The server child is forked and does not exec, so it keeps this descriptor in spite of
        // O_CLOEXEC, while a program started from either process would not get it.
        fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            *why = std::string("/dev/fuse: ") + std::strerror(errno);
            // Nothing is mounted and no child exists yet: the members still have their initial
            // values, for which the destructor does nothing.
            return false;
        }
        // The kernel wants these four options. The descriptor number is the one in the mounting
        // process, and rootmode is octal: 40000 is S_IFDIR, so the root of the mount is a
        // directory.
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
        // The leading :: is needed because the member function of the same name hides the system
        // call.
        if (::mount("standin", at.c_str(), "fuse", 0, options.c_str()) != 0) {
            *why = "a FUSE mount on " + at + ": " + std::strerror(errno);
            // The path is not recorded yet, so the destructor closes the descriptor but unmounts
            // nothing.
            return false;
        }
        // Recorded before the fork, so the mount is taken down even when no server could be
        // started.
        at_ = at;
        // Requests made before the child reads wait in the kernel's queue, so the mount can be
        // used at once. The child stays in Serve until it exits and so does not run on into the
        // rest of the test.
        server_ = fork();
        if (server_ == 0)
            Serve(fd_);
        return server_ > 0;
    }
    // Undoes in turn whatever mount() achieved. The unmount comes first, while the server still
    // answers: this process holds the descriptor too, so killing the server would not end the
    // connection, and a request made then would wait for a reply that does not come.
    ~FuseStandIn()
    {
        if (!at_.empty())
            umount2(at_.c_str(), MNT_DETACH);
        if (server_ > 0) {
            kill(server_, SIGKILL);
            // Reaps the server, so that it does not stay behind as a zombie child of the test.
            waitpid(server_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }

private:
    // The protocol fixes the root's number at 1; 2 and 3 are this server's own choice. 0 is left
    // free for Answer to mean "no such name".
    static constexpr uint64_t kRoot = FUSE_ROOT_ID, kTool = kRoot + 1, kSub = kRoot + 2;

    // Owner and group stay 0 from the zeroed struct, which is the claim of belonging to root. The
    // size stays 0 as well: the tool has no content and needs none, as the test only has it
    // judged. Any node but the tool is described as a directory.
    static fuse_attr AttributesOf(uint64_t node)
    {
        fuse_attr attributes = {};
        attributes.ino = node;
        attributes.mode = node == kTool ? (S_IFREG | 0755) : (S_IFDIR | 0755);
        attributes.nlink = node == kTool ? 1 : 2;
        attributes.blksize = 4096;
        return attributes;
    }

    // Sends one answer. The kernel takes one write as one complete message, hence a single writev
    // for header and body.
    static void Reply(int fd, uint64_t unique, int error, const void *body = nullptr, size_t size = 0)
    {
        fuse_out_header header = {};
        // The length must match the bytes written, or the kernel rejects the reply. An error goes
        // without a body: -ENOSYS is a bare header of 16 bytes.
        header.len = uint32_t(sizeof header + (error == 0 ? size : 0));
        header.error = error;
        // Ties the reply to its request.
        header.unique = unique;
        iovec parts[2] = {{&header, sizeof header}, {const_cast<void *>(body), error == 0 ? size : 0}};
        // A failed write is passed over: the kernel refuses a reply to a request that was given up
        // in the meantime, and the server has nothing to do about that.
        ssize_t written = writev(fd, parts, 2);
        (void)written;
    }

    // Answers one request; `body` is what follows the header, and its form depends on the opcode.
    static void Answer(int fd, const fuse_in_header &request, const char *body)
    {
        switch (request.opcode) {
        // The kernel's first request, and others wait until it is answered. The flags stay 0, so
        // no optional feature is agreed on.
        case FUSE_INIT: {
            const auto *in = reinterpret_cast<const fuse_init_in *>(body);
            fuse_init_out out = {};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = in->max_readahead;
            out.max_write = 4096;
            return Reply(fd, request.unique, 0, &out, sizeof out);
        }
        case FUSE_LOOKUP: {
            // The body of a lookup is the name, ended by a NUL. "tool" in the root gives node 2
            // and "sub" gives node 3; the directory "sub" itself holds no names.
            const std::string name = body;
            uint64_t node = 0;
            if (request.nodeid == kRoot && (name == "tool" || name == "sub"))
                node = name == "tool" ? kTool : kSub;
            // Errors travel as negative errno values.
            if (node == 0)
                return Reply(fd, request.unique, -ENOENT);
            // The cache times stay 0, so the kernel keeps neither the name nor the attributes and
            // asks again at the next use.
            fuse_entry_out out = {};
            out.nodeid = node;
            out.attr = AttributesOf(node);
            return Reply(fd, request.unique, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out = {};
            out.attr = AttributesOf(request.nodeid);
            return Reply(fd, request.unique, 0, &out, sizeof out);
        }
        // The daemon reports sizes only. The type that statfs returns is filled in by the kernel,
        // so a FUSE server cannot pass for another file system there.
        case FUSE_STATFS: {
            fuse_statfs_out out = {};
            out.st.bsize = out.st.frsize = 4096;
            out.st.namelen = 255;
            return Reply(fd, request.unique, 0, &out, sizeof out);
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: return; /* no reply */
        // The kernel copes with ENOSYS for what a server does not offer; for FUSE_ACCESS, for
        // example, it takes it as permission given and stops asking.
        default: return Reply(fd, request.unique, -ENOSYS);
        }
    }

    // The child's whole life: read a request, answer it, until the mount is gone.
    [[noreturn]] static void Serve(int fd)
    {
        // Ends the server with its parent even when the test process dies without running the
        // destructor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The kernel refuses a read into a buffer smaller than FUSE_MIN_READ_BUFFER. Static, to
        // keep it off the stack.
        static char buffer[FUSE_MIN_READ_BUFFER + 65536];
        for (;;) {
            // One read returns one whole request, so no partial message has to be put together.
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            // The cast keeps the comparison signed: the -1 of a failed read would otherwise become
            // a huge unsigned number and pass as a full header. _exit skips the exit handlers and
            // buffered output copied from the test process by the fork.
            if (got < ssize_t(sizeof(fuse_in_header)))
                _exit(0); /* unmounted */
            fuse_in_header request;
            // Copied out because a char buffer need not be aligned for the header's 64-bit
            // members.
            std::memcpy(&request, buffer, sizeof request);
            Answer(fd, request, buffer + sizeof request);
        }
    }

    // For this and the next two, the initial value means there is nothing to undo; the destructor
    // tests them one by one.
    int fd_ = -1;
    pid_t server_ = -1;
    std::string at_;
};

/* The daemon's claims of owners and modes pass the owner check; the file
 * system does not. */
TEST(HelperCommandFuse, NeitherTheFileNorADirectoryAboveItMayLieOnFuse)
{
    // Asked before the private world is set up, so a machine without FUSE skips the test instead
    // of failing at the mount.
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs /dev/fuse: " << std::strerror(errno);
    // The first refusal is for the tool itself. In the second the tool lies on a plain tmpfs
    // mounted at "sub", and the reason names the root directory above it: the check goes up the
    // path and does not stop at the file's own mount. The tmpfs is unmounted before the FUSE mount
    // beneath it is taken down by the destructor.
    TEV_IN_PRIVATE_WORLD({
        char made[] = "/tmp/fuse-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        const std::string root = made;
        ASSERT_EQ(chmod(made, 0755), 0);
        FuseStandIn fuse;
        std::string why;
        ASSERT_TRUE(fuse.mount(root, &why)) << why;

        char resolved[kHelperCommandPathSize] = "";
        char reason[kHelperCommandReasonSize] = "";
        EXPECT_FALSE(HelperCommandResolveTrusted((root + "/tool").c_str(), resolved, reason)) << resolved;
        EXPECT_EQ(std::string(reason), root + "/tool is on a FUSE file system");

        /* A plain tmpfs mounted on a directory the daemon serves. */
        ASSERT_EQ(mount("tmpfs", (root + "/sub").c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        std::filesystem::copy_file(kStandInSudo, root + "/sub/tool");
        ASSERT_EQ(chmod((root + "/sub/tool").c_str(), 0755), 0);
        EXPECT_FALSE(HelperCommandResolveTrusted((root + "/sub/tool").c_str(), resolved, reason)) << resolved;
        EXPECT_EQ(std::string(reason), root + " is on a FUSE file system");
        umount2((root + "/sub").c_str(), MNT_DETACH);
    });
}

/* ---- Removable media, as sysfs shows the disks ---- */

/* A sysfs tree of the machine's disks, made under a fresh directory:
 * the devices under "devices/", each named in "dev/block/MAJOR:MINOR" by
 * a relative link, as the kernel shows them. */
class FakeSysfs {
public:
    FakeSysfs()
    {
        char made[] = "/tmp/sysfs-XXXXXX";
        // On failure the root stays empty, which the constructor cannot report; the test asks
        // root() before it adds disks.
        if (mkdtemp(made) != nullptr)
            root_ = made;
        // Needed before the first link: create_symlink makes no missing directories.
        std::filesystem::create_directories(root_ + "/dev/block");
    }
    ~FakeSysfs()
    {
        std::error_code ignored;
        // The overload with an error code reports no failure by throwing, which would end the
        // program from a destructor. Links are removed as links, not followed.
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would share the directory, and the first of the two to be destroyed would remove it
    // from under the other.
    FakeSysfs(const FakeSysfs &) = delete;
    FakeSysfs &operator=(const FakeSysfs &) = delete;

    const std::string &root() const { return root_; }

    /* A whole disk at `place` (under "devices/") with its "removable". */
    void disk(const char *number, const std::string &place, const char *removable)
    {
        // Makes the missing directories above it too, and does not mind those that exist, so disks
        // on a shared bus path can be added in any order.
        std::filesystem::create_directories(root_ + "/devices/" + place);
        std::ofstream(root_ + "/devices/" + place + "/removable") << removable << "\n";
        link(number, place);
    }
    /* A partition of the disk at `diskPlace`: it has no "removable" of its own. */
    void partition(const char *number, const std::string &diskPlace, const std::string &name)
    {
        // The partition's directory lies inside the disk's, as in "block/sdb/sdb1". Whether it is
        // removable can therefore be learned only from the "removable" file one level up, in
        // "block/sdb".
        const std::string place = diskPlace + "/" + name;
        std::filesystem::create_directories(root_ + "/devices/" + place);
        std::ofstream(root_ + "/devices/" + place + "/partition") << "1\n";
        link(number, place);
    }

private:
    void link(const char *number, const std::string &place)
    {
        // A relative target is resolved from the link's own directory: from "dev/block", "../../"
        // leads back to the root of this tree. So "8:1" leads to
        // "devices/pci0000:00/.../block/sda/sda1" here, and not into the machine's /sys.
        std::filesystem::create_symlink("../../devices/" + place, root_ + "/dev/block/" + number);
    }
    std::string root_;
};

// The paths matter as much as the "removable" files, because they carry the bus.
const std::string kAtaDisk = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
const std::string kUsbStick = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
// Says "0" in "removable" like the ATA disk, yet its partition is expected to count as removable.
// The "usb2" in its path is what sets it apart.
const std::string kUsbDisk = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
// This card and the second one both say "0" and both lie under an mmc host, so neither tells them
// apart; what does is which of them holds the root file system.
const std::string kBootCard = "platform/ahb/f0008000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
const std::string kSecondCard = "platform/ahb/f000c000.mmc/mmc_host/mmc1/mmc1:1234/block/mmcblk1";
const std::string kOpticalDrive = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0";
const std::string kLoop = "virtual/block/loop0";
const std::string kVirtioDisk = "pci0000:00/0000:00:04.0/virtio1/block/vda";
const std::string kUsbPhyNamedDisk = "platform/usbphy/fixed/block/sdd"; /* "usb" not followed by a digit */

/* The disks of the cases: what the kernel shows for each kind. */
void MakeDisks(FakeSysfs &sysfs)
{
    // The numbers are the major and minor that the cases pass to makedev. No link is made for
    // 8:64: the case of a block device that sysfs does not show relies on that gap.
    sysfs.disk("8:0", kAtaDisk, "0");
    sysfs.partition("8:1", kAtaDisk, "sda1");
    sysfs.disk("8:16", kUsbStick, "1");
    sysfs.partition("8:17", kUsbStick, "sdb1");
    sysfs.disk("8:32", kUsbDisk, "0");
    sysfs.partition("8:33", kUsbDisk, "sdc1");
    sysfs.disk("8:48", kUsbPhyNamedDisk, "0");
    sysfs.disk("179:0", kBootCard, "0");
    sysfs.partition("179:1", kBootCard, "mmcblk0p1");
    sysfs.partition("179:2", kBootCard, "mmcblk0p2");
    sysfs.disk("179:8", kSecondCard, "0");
    sysfs.partition("179:9", kSecondCard, "mmcblk1p1");
    sysfs.disk("11:0", kOpticalDrive, "1");
    sysfs.disk("7:0", kLoop, "0");
    sysfs.disk("254:0", kVirtioDisk, "0");
    sysfs.partition("254:1", kVirtioDisk, "vda1");
}

// A device to be judged, and the root file system's device, which can change the verdict: 179:2 is
// fixed when root is on 179:1 of the same card, but removable when root is on 8:1.
struct MediaCase {
    const char *name;
    dev_t device;
    // Compared by disk, not by number: with root on the whole stick 8:16, its partition 8:17
    // counts as fixed. Major 0, as in 0:21, stands for a file system without a block device.
    dev_t root; /* the root file system's device */
    HelperCommandMedia media;
};

void PrintTo(const MediaCase &media, std::ostream *out)
{
    *out << media.name;
}

// The first partition of mmcblk0. The card in the second slot, 179:8 and 179:9, is another disk
// and gains nothing from it.
const dev_t kRootOnBootCard = makedev(179, 1);

// clang-format off
const MediaCase kMediaCases[] = {
    {"FixedDiskPartition", makedev(8, 1), kRootOnBootCard, kHelperCommandMediaFixed},
    {"FixedWholeDisk", makedev(8, 0), kRootOnBootCard, kHelperCommandMediaFixed},
    {"VirtioDiskPartition", makedev(254, 1), kRootOnBootCard, kHelperCommandMediaFixed},
    {"LoopDevice", makedev(7, 0), kRootOnBootCard, kHelperCommandMediaFixed},
    {"NameWithUsbButNoBusNumber", makedev(8, 48), kRootOnBootCard, kHelperCommandMediaFixed},
    {"UsbStickSayingRemovable", makedev(8, 16), kRootOnBootCard, kHelperCommandMediaRemovable},
    {"PartitionOfAUsbStickSayingRemovable", makedev(8, 17), kRootOnBootCard, kHelperCommandMediaRemovable},
    {"PartitionOfAUsbDiskSayingFixed", makedev(8, 33), kRootOnBootCard, kHelperCommandMediaRemovable},
    {"OpticalDiscSayingRemovable", makedev(11, 0), kRootOnBootCard, kHelperCommandMediaRemovable},
    {"SdCardInASecondSlotSayingFixed", makedev(179, 9), kRootOnBootCard, kHelperCommandMediaRemovable},
    {"RootFileSystemOnTheBootCard", makedev(179, 1), kRootOnBootCard, kHelperCommandMediaFixed},
    {"OtherPartitionOfTheBootCard", makedev(179, 2), kRootOnBootCard, kHelperCommandMediaFixed},
    {"BootCardWhenRootIsOnAnotherDisk", makedev(179, 2), makedev(8, 1), kHelperCommandMediaRemovable},
    {"BootCardWhenRootHasNoBlockDevice", makedev(179, 2), makedev(0, 21), kHelperCommandMediaRemovable},
    {"UsbStickTheRootFileSystemIsOn", makedev(8, 17), makedev(8, 16), kHelperCommandMediaFixed},
    {"NoBlockDeviceAtAll", makedev(0, 45), kRootOnBootCard, kHelperCommandMediaFixed},
    {"BlockDeviceSysfsDoesNotShow", makedev(8, 64), kRootOnBootCard, kHelperCommandMediaUnknown},
};
// clang-format on

class HelperCommandMediaReading : public ::testing::TestWithParam<MediaCase> {};

// Needs no private world: the sysfs root is an argument, so the made-up tree takes the place of
// /sys.
TEST_P(HelperCommandMediaReading, TellsCardsAndSticksFromTheDevicesOwnDisks)
{
    const MediaCase &c = GetParam();
    FakeSysfs sysfs;
    // Must come before MakeDisks: with an empty root, its paths would begin at the machine's own
    // "/".
    ASSERT_FALSE(sysfs.root().empty());
    MakeDisks(sysfs);
    EXPECT_EQ(__HelperCommandMediaOf(c.device, c.root, sysfs.root().c_str()), c.media);
}

INSTANTIATE_TEST_SUITE_P(Disks, HelperCommandMediaReading, ::testing::ValuesIn(kMediaCases),
                         [](const ::testing::TestParamInfo<MediaCase> &info) { return std::string(info.param.name); });

/* The machine's own sysfs: the file system the tests run from is the
 * device's own, and so is the root file system. */
TEST(HelperCommandMediaReading, TheRootFileSystemIsTheDevicesOwn)
{
    struct stat root;
    ASSERT_EQ(stat("/", &root), 0);
    // The same device is passed twice, so the answer is fixed on whatever disk the tests run, even
    // a stick. It holds without a block device too, as with a container's root, where the major
    // number is 0.
    EXPECT_EQ(__HelperCommandMediaOf(root.st_dev, root.st_dev, "/sys"), kHelperCommandMediaFixed);
}

/* ---- Starting it ---- */

struct Started {
    pid_t pid = 0;
    // Filled in by waiting: si_code tells an exit from a signal, and si_status is then the exit
    // status.
    siginfo_t ended = {}; /* how it ended */
};

/* Configures `configured` as the helper command, starts it with `argv`
 * and waits for its end, which the signal window then reaps. */
Started StartConfigured(ServiceProcessHarness &service, const char *configured, const char *const argv[])
{
    // Uses EXPECT throughout, since a function that returns a value cannot hold a fatal assertion.
    // The callers compare the result themselves.
    Started started;
    service.SetHashField("device.environment", "sudoCommand", configured);
    HelperCommand command;
    EXPECT_TRUE(HelperCommandRead(&command, OBSTR("sudoCommand"), OBSTR("TevSudo")));
    started.pid = HelperCommandStart(&command, argv);
    EXPECT_GT(started.pid, 0);
    // The order counts: the child has ended but is not reaped yet, so its status can be read here,
    // and the signal window below still finds it to collect. Only after that can the check for no
    // children hold.
    EXPECT_TRUE(WaitUntilEnded(started.pid, &started.ended));
    service.SignalWindow();
    EXPECT_FALSE(HasChildren());
    return started;
}

// The file run is TevTransfer while the first argument is "given-name", so the path and the
// argument list must reach exec separately. The equal process numbers show that the started child
// became the command itself, with no shell in between.
TEST(HelperCommandStart, RunsTheCommandWithTheCallersArgv)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        const char *const argv[] = {"given-name", "--one", "two", nullptr};
        Started started = StartConfigured(service, STANDIN_BIN_DIR "/TevTransfer", argv);
        EXPECT_EQ(started.ended.si_code, CLD_EXITED);
        EXPECT_EQ(started.ended.si_status, 0);
        auto runs = service.StandInRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].pid, started.pid);
        EXPECT_EQ(runs[0].argv, (Argv{"given-name", "--one", "two"}));
    });
}

/* A file of root's that exec refuses: it has no execute bit. */
void MakeNotExecutable(const char *path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(kStandInSudo, path);
    ASSERT_EQ(chmod(path, 0644), 0);
}

// The given path is accepted when read, as StartConfigured checks, because its owner and write
// permission are in order. The failure comes after the fork, where the parent can learn of it only
// through the exit status 127.
TEST(HelperCommandStart, ChildWhoseExecFailsEndsWith127)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        const char *const argv[] = {"TevSudo", nullptr};
        MakeNotExecutable("/tmp/helpers/TevSudo");
        Started started = StartConfigured(service, "/tmp/helpers/TevSudo", argv);
        EXPECT_EQ(started.ended.si_code, CLD_EXITED);
        EXPECT_EQ(started.ended.si_status, 127);
        EXPECT_TRUE(service.StandInRuns().empty());
    });
}

/* ---- A command that cannot be run, as each caller treats it ---- */

enum class Caller { Button, Recovery, Transfer };

/* Where a stand-in that must not run is put for a case. */
enum class Planted { Nothing, InAWorldWritableDirectory, OwnedByAnotherAccount };

// A refused value together with the caller that reads it. The value is both what is stored in the
// hash and, for a planted case, the path where the copy is put.
struct RefusedCase {
    const char *name;
    Caller caller;
    std::string value;
    Planted planted = Planted::Nothing;
    // When empty, the test checks the log line only up to "cannot be run: ".
    std::string reason = ""; /* the whole reason, when the case checks it */
};

/* A working copy of the stand-in at `path`, which would log its run. */
void Plant(Planted planted, const std::string &path)
{
    // These values name no file that is to exist, and some are not usable as paths, so nothing may
    // be created from them.
    if (planted == Planted::Nothing)
        return;
    const std::filesystem::path file(path);
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(kStandInSudo, file);
    // One fault per case: either the directory is opened to all and the file stays root's, or the
    // file changes owner and the directory stays as it was made. The reason in the log can then be
    // one thing only.
    if (planted == Planted::InAWorldWritableDirectory)
        ASSERT_EQ(chmod(file.parent_path().c_str(), 0777), 0);
    else
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
}

void PrintTo(const RefusedCase &refused, std::ostream *out)
{
    *out << refused.name;
}

const char *SubKeyOf(Caller caller)
{
    // Without a default label, the compiler can warn when a new caller is missing here. The return
    // after the switch is for values outside the enumeration.
    switch (caller) {
    // The button reads a field of its own, so a value stored for the recovery would leave it with
    // its default.
    case Caller::Button: return "sudoPath";
    case Caller::Recovery: return "sudoCommand";
    case Caller::Transfer: return "transferCommand";
    }
    return "";
}

class HelperCommandRefused : public ::testing::TestWithParam<RefusedCase> {};

/* Each treats it as a start that failed: the button reports it and ends
 * the hold, the recovery starts nothing but still counts the attempt, the
 * transfer fails for that card.  No child is started, and no default
 * command runs in the configured one's place. */
TEST_P(HelperCommandRefused, IsAStartThatFailed)
{
    const RefusedCase &c = GetParam();
    // Plant gives the file to this account, which works only where the account is mapped.
    if (c.planted == Planted::OwnedByAnotherAccount)
        TEV_SKIP_UNLESS_ACCOUNT_MAPPED(65534);
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        Plant(c.planted, c.value);
        service.SetHashField("device.environment", SubKeyOf(c.caller), c.value);
        service.TakeLogLines();
        const std::string refusal =
            std::string("the command in device.environment/") + SubKeyOf(c.caller) + " cannot be run: " + c.reason;

        switch (c.caller) {
        case Caller::Button: {
            // Seven seconds lies in the range of a hold that erases, from 5 up to 9, so the
            // release takes the erase path and logs "should erase flash now".
            __button.logger_button_timer = 7;
            __status.in_status = 0;
            handle_button_down();
            // The hold ends although nothing was started; a counter left at 7 would let the next
            // release try again.
            EXPECT_EQ(__button.logger_button_timer, 0);
            Lines lines = service.TakeLogLines();
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], "should erase flash now");
            // rfind with position 0 can match only at the start of the line, so this is a test for
            // a prefix; with a reason given, the line must be equal.
            EXPECT_TRUE(c.reason.empty() ? lines[1].rfind(refusal, 0) == 0 : lines[1] == refusal) << lines[1];
            EXPECT_EQ(lines[2], "Unable to start erase command");
            break;
        }
        case Caller::Recovery: {
            // Starts above zero, so that 3 afterwards shows one attempt added and not a counter
            // set anew.
            __recover.__RecoverIpTries = 2;
            __RecoverStartHelper("--recover-ip");
            EXPECT_EQ(__recover.__RecoverIpTries, 3) << "the attempt counts";
            // No process number is kept, so nothing later waits for a helper that does not exist.
            EXPECT_EQ(__recover.__RecoverIpPid, 0);
            Lines lines = service.TakeLogLines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "__PerformRecoverIP()");
            EXPECT_TRUE(c.reason.empty() ? lines[1].rfind(refusal, 0) == 0 : lines[1] == refusal) << lines[1];
            break;
        }
        case Caller::Transfer: {
            // The phase before a start. It must move on to failed; left at waiting, the refused
            // start would not show.
            __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseWaiting;
            __SdCard_StartTevTransfer(kSdCardTransferOperationBackupDataAndUpdateFirmware);
            EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseFailed);
            EXPECT_EQ(__sdCard.__sdCardTransferPid, 0);
            Lines lines = service.TakeLogLines();
            // The refusal is the one line logged: unlike the button and the recovery, the transfer
            // adds none of its own here.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(c.reason.empty() ? lines[0].rfind(refusal, 0) == 0 : lines[0] == refusal) << lines[0];
            break;
        }
        }
        EXPECT_FALSE(HasChildren());
        EXPECT_TRUE(service.StandInRuns().empty());
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Callers, HelperCommandRefused,
    ::testing::Values(RefusedCase{"ButtonEmpty", Caller::Button, ""},
                      RefusedCase{"ButtonNotUtf8", Caller::Button, "Tev\xffSudo"},
                      RefusedCase{"ButtonTooLong", Caller::Button, "/" + std::string(1100, 'x')},
                      RefusedCase{"RecoveryEmpty", Caller::Recovery, ""},
                      RefusedCase{"RecoveryNotUtf8", Caller::Recovery, "Tev\xffSudo"},
                      RefusedCase{"TransferEmpty", Caller::Transfer, ""},
                      RefusedCase{"TransferNotUtf8", Caller::Transfer, "Tev\xffTransfer"},
                      RefusedCase{"ButtonInAWorldWritableDirectory", Caller::Button, "/tmp/shared/TevSudo",
                                  Planted::InAWorldWritableDirectory, "/tmp/shared is writable by other accounts"},
                      RefusedCase{"ButtonOwnedByAnotherAccount", Caller::Button, "/tmp/helpers/TevSudo",
                                  Planted::OwnedByAnotherAccount,
                                  "/tmp/helpers/TevSudo is owned by uid 65534, not a trusted account"},
                      RefusedCase{"ButtonRelativePath", Caller::Button, "bin/TevSudo", Planted::Nothing,
                                  "bin/TevSudo is a relative path"},
                      RefusedCase{"RecoveryInAWorldWritableDirectory", Caller::Recovery, "/tmp/shared/TevSudo",
                                  Planted::InAWorldWritableDirectory, "/tmp/shared is writable by other accounts"},
                      RefusedCase{"RecoveryMissing", Caller::Recovery, "/tmp/missing/TevSudo", Planted::Nothing,
                                  "/tmp/missing/TevSudo: No such file or directory"},
                      RefusedCase{"TransferOwnedByAnotherAccount", Caller::Transfer, "/tmp/helpers/TevTransfer",
                                  Planted::OwnedByAnotherAccount,
                                  "/tmp/helpers/TevTransfer is owned by uid 65534, not a trusted account"},
                      RefusedCase{"TransferNotOnPath", Caller::Transfer, "TevNoSuchTool", Planted::Nothing,
                                  "TevNoSuchTool is not found on PATH"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });
// clang-format on

} // namespace
