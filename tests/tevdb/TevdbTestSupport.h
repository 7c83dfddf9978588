/* SPDX-License-Identifier: MIT */
/*
 * TevdbTestSupport.h - the installed tevdb run as a child process against a
 * private redis-server, with the database client of the test process
 * connected to the same server to check what the tool stored.
 */
#ifndef TEST_TEVDB_TEST_SUPPORT_H
#define TEST_TEVDB_TEST_SUPPORT_H

#include "../common/DatabaseTestSupport.h"
#include "TcpPort.h"

#include <Common/User.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <string>
#include <string_view>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

namespace {

struct ToolResult {
    int status = -1; /* the exit status; -1 when the tool did not exit */
    std::string out;
    std::string err;
};

inline std::ostream &operator<<(std::ostream &stream, const ToolResult &result)
{
    return stream << "exit status " << result.status << "\n--- stdout\n" << result.out << "--- stderr\n" << result.err;
}

/* What one read of a descriptor gives: appended; false at its end. */
inline bool Drain(int fd, std::string &into)
{
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0)
        into.append(buffer, size_t(got));
    return got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
}

/* A child's exit status, killing it after `seconds`. */
inline int Reap(pid_t pid, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The calling process gives up all its capabilities, and for good: a
 * program it starts gets none either, even as root.  What it may do then is
 * what any process of its user may (run as root, the tests would otherwise
 * see through every restriction).  A test not run as root keeps the
 * secure bits as they are, and has nothing to give up. */
inline bool GiveUpPrivileges()
{
    prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0);
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

/* Starts the program with `in` (or, when `terminal` names one, that
 * terminal as its controlling terminal) as its standard input and `out`
 * (-1: the terminal too) and `err` as its standard output and error;
 * `environment` ("NAME=value") is added to the test's own.  With
 * `unprivileged`, without capabilities (GiveUpPrivileges). */
inline pid_t StartProgram(const std::vector<std::string> &words, int in, int out, int err,
                          const std::string &terminal = "", const std::vector<std::string> &environment = {},
                          bool unprivileged = false)
{
    std::vector<char *> argv;
    for (const std::string &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    for (char **entry = environ; *entry != nullptr; entry++)
        envp.push_back(*entry);
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!terminal.empty()) {
            setsid();
            in = open(terminal.c_str(), O_RDWR); /* becomes the controlling terminal */
        }
        dup2(in, 0);
        dup2(out < 0 ? in : out, 1);
        dup2(err, 2);
        /* As an interactive shell starts it, whatever this test was started
         * with (a background job ignores SIGINT) or ignores itself. */
        for (int ending : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
            signal(ending, SIG_DFL);
        if (unprivileged && !GiveUpPrivileges())
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

/* Runs the program with `input` on standard input; its output and exit
 * status.  A program that hangs is killed after 20 s. */
inline ToolResult RunProgram(const std::vector<std::string> &words, const std::string &input,
                             const std::vector<std::string> &environment = {})
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    pid_t pid = StartProgram(words, in[0], out[1], err[1], "", environment);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    /* Input is small: it fits the pipe.  A tool that exits without reading
     * it must not end the test by SIGPIPE. */
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] ssize_t written = write(in[1], input.data(), input.size());
    close(in[1]);
    ToolResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    bool open[2] = {true, true};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (open[i] && (fds[i].revents & (POLLIN | POLLHUP)) != 0 &&
                !Drain(fds[i].fd, i == 0 ? result.out : result.err)) {
                open[i] = false;
                fds[i].fd = -1;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    result.status = Reap(pid, 1);
    return result;
}

/* A program on a pseudo-terminal of its own: its controlling terminal and
 * standard input, and with `outputToTerminal` its standard output too
 * (else a pipe); standard error is a pipe.  What the terminal shows
 * (echo, and output sent to it) is `screen`. */
class ProgramOnTerminal {
public:
    explicit ProgramOnTerminal(const std::vector<std::string> &words, bool outputToTerminal = false,
                               bool unprivileged = false)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        int out[2] = {-1, -1}, err[2];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
            (!outputToTerminal && pipe2(out, O_CLOEXEC) != 0))
            return;
        pid_ = StartProgram(words, -1, outputToTerminal ? -1 : out[1], err[1], ptsname(master_), {}, unprivileged);
        if (out[1] >= 0)
            close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        for (int fd : {master_, out_, err_})
            if (fd >= 0)
                fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~ProgramOnTerminal()
    {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, out_, err_})
            if (fd >= 0)
                close(fd);
    }
    ProgramOnTerminal(const ProgramOnTerminal &) = delete;
    ProgramOnTerminal &operator=(const ProgramOnTerminal &) = delete;

    pid_t pid() const { return pid_; }

    /* Until standard error shows `text` (past what earlier waits found),
     * or 20 s; whether it did. */
    bool waitForError(const std::string &text) { return waitFor(err, errorSeen_, text); }
    /* The same for standard output (a pipe). */
    bool waitForOutput(const std::string &text) { return waitFor(out, outputSeen_, text); }

    void type(const std::string &text) const
    {
        [[maybe_unused]] ssize_t written = write(master_, text.data(), text.size());
    }

    /* The terminal's settings, as the program set them (Linux gives the
     * terminal's side through the master). */
    termios settings() const
    {
        termios now{};
        tcgetattr(master_, &now);
        return now;
    }

    /* Its wait status (-1 when it had to be killed after 20 s), once all
     * it wrote is read. */
    int finish()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            drain();
            usleep(2000);
        }
        waited_ = true;
        drain();
        return status;
    }

    std::string out, err, screen;

private:
    bool waitFor(const std::string &where, size_t &seen, const std::string &text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        size_t found;
        while ((found = where.find(text, seen)) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            drain();
            usleep(2000);
        }
        seen = found + text.size();
        return true;
    }

    /* All there is now: the descriptors do not block. */
    void drain()
    {
        char buffer[4096];
        for (auto [fd, into] : {std::pair{out_, &out}, std::pair{err_, &err}, std::pair{master_, &screen}})
            for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;)
                into->append(buffer, size_t(got));
    }

    int master_ = -1, out_ = -1, err_ = -1;
    pid_t pid_ = -1;
    bool waited_ = false;
    size_t errorSeen_ = 0, outputSeen_ = 0;
};

/* One call of the tool and what it must give: its exit status, its
 * standard output exactly (or, starting with '~', matching that regular
 * expression), and a part of its standard error ("" for none at all). */
struct ToolCase {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
    std::string input = "";
};

/* The client of the test process talks to the test's server too. */
class TevdbTest : public DatabaseServerTest {
protected:
    /* The installed tool, pointed at this test's server, without a server
     * option when `words` bring their own. */
    ToolResult tevdbAt(std::vector<std::string> words, const std::string &input = "") const
    {
        words.insert(words.begin(), TEVDB_INSTALLED);
        ToolResult result = RunProgram(words, input);
        /* The tool checks its own objects for leaks on the way out. */
        EXPECT_EQ(result.err.find("OBTestAllocator"), std::string::npos) << result;
        return result;
    }

    ToolResult tevdb(std::vector<std::string> words, const std::string &input = "") const
    {
        words.insert(words.begin(), {"--socket", server_->socketPath()});
        return tevdbAt(std::move(words), input);
    }

    static void ExpectCase(const ToolCase &expected, const ToolResult &result)
    {
        std::string call;
        for (const std::string &word : expected.words)
            call += " " + word;
        SCOPED_TRACE("tevdb" + call);
        EXPECT_EQ(result.status, expected.status) << result;
        if (!expected.out.empty() && expected.out[0] == '~')
            EXPECT_TRUE(std::regex_match(result.out, std::regex(expected.out.substr(1)))) << result;
        else
            EXPECT_EQ(result.out, expected.out) << result;
        if (expected.err.empty())
            EXPECT_EQ(result.err, "") << result;
        else
            EXPECT_NE(result.err.find(expected.err), std::string::npos) << "wanted on stderr: " << expected.err << "\n"
                                                                        << result;
    }

    /* Runs the cases in order, against the state the earlier ones left. */
    void runCases(const std::vector<ToolCase> &cases) const
    {
        for (const ToolCase &expected : cases)
            ExpectCase(expected, tevdb(expected.words, expected.input));
    }

    /* A user with a level and, unless empty, a password, made with the library. */
    void addUser(const char *name, int32_t level, std::string_view password = "") const
    {
        OBHolder<OBStringRef> userName(CreateString(name));
        OBStringRef userId = nullptr;
        ASSERT_TRUE(UserAdd(database_, userName.get(), &userId));
        OBHolder<OBStringRef> held(userId);
        UserSetSecurityLevel(database_, userId, level);
        if (!password.empty()) {
            OBHolder<OBStringRef> text(CreateString(password));
            UserSetPassword(database_, userId, text.get(), nullptr);
            waitForSave();
        }
    }

    /* Until the background save a password change asks for is done: the
     * server refuses a second one meanwhile (and the client logs that). */
    void waitForSave() const
    {
        for (int i = 0; i < 500 && server().infoValue("persistence", "rdb_bgsave_in_progress") != 0; i++)
            usleep(10000);
    }

    /* The library's own check of a user's password record. */
    bool passwordChecks(const char *userId, std::string_view password) const
    {
        OBHolder<OBStringRef> key(CreateString(userId));
        OBHolder<OBStringRef> text(CreateString(password));
        return DatabaseCheckPassword(database_, key.get(), OBSTR("password"), text.get());
    }
};

} // namespace

#endif
