// SPDX-License-Identifier: MIT
/*
 * panel_view_watch.cpp - the panel view's sources: the shared board, the
 * database, the stand-ins' log and the service's log.
 */
#include "panel_view_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace PanelView {

namespace {

/* Seconds from the Unix epoch to the device's absolute time origin
 * (2001-01-01 00:00:00 UTC), the scale of "lastPacketAccess". */
constexpr double kAbsoluteTimeSince1970 = 978307200.0;
/* "lastPacketAccess" younger than this makes the bar's edge blink. */
constexpr double kLoggingActiveSeconds = 10.0;
// This spaces out the polls after a successful connect, while a failed connect waits the longer
// retry interval below.
constexpr auto kDatabaseInterval = std::chrono::milliseconds(250);
constexpr auto kDatabaseRetryInterval = std::chrono::seconds(1);
const timeval kRedisTimeout = {0, 200000};
// A run pushed out by newer ones can no longer be found, so its later note or end lines are
// dropped.
constexpr size_t kCommandsKept = 64;
constexpr off_t kServiceLogTail = 16384;

struct RedisReplyFree {
    void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using RedisReplyHolder = std::unique_ptr<redisReply, RedisReplyFree>;

struct DatabaseField {
    const char *key;
    const char *subKey;
    std::string DatabaseState::*value;
};
// ReadAll walks this table twice, once to send and once to collect. Redis answers in the order
// asked, so the position alone ties a reply to its member.
const DatabaseField kDatabaseFields[] = {
    {"network.state", "reachability", &DatabaseState::reachability},
    {"vpn.config", "enabled", &DatabaseState::vpnEnabled},
    {"vpn.state", "state", &DatabaseState::vpnState},
    {"logger.state", "usage", &DatabaseState::usage},
    {"logger.state", "lastPacketAccess", &DatabaseState::lastPacketAccess},
    {"sdCard.state", "sdCardPresent", &DatabaseState::sdPresent},
    {"sdCard.state", "sdCardWritable", &DatabaseState::sdWritable},
    {"device.info", "serial", &DatabaseState::serial},
};

// The values are loaded one by one, so a single reading may mix two moments; ReadPanel compares
// readings for that reason.
PanelState ReadPanelOnce()
{
    PanelState state;
    state.lamp[0] = PanelSimulatorLineLevel(kPanelLineIndicator0);
    state.lamp[1] = PanelSimulatorLineLevel(kPanelLineIndicator1);
    state.litSegments = PanelSimulatorLitSegments();
    state.buttonPressed = __atomic_load_n(&PanelSimulatorBoard()->buttonPressed, __ATOMIC_RELAXED) != 0;
    return state;
}

} // namespace

std::string Environment(const char *name)
{
    const char *value = std::getenv(name);
    // A std::string must not be built from a null pointer. An unset variable and one set to
    // nothing look the same to the caller.
    return value ? value : "";
}

double UnixNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string Format(const char *format, ...)
{
    // Longer results are cut to 511 characters, since vsnprintf keeps room for the terminating
    // zero.
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

std::string ClockTime(double unixTime)
{
    time_t seconds = time_t(unixTime);
    tm local;
    localtime_r(&seconds, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    return buffer;
}

/* ---- The panel ---- */

/* The service writes the two latch bytes of the bar one after the other;
 * a read between them would show a bar that never was, so a reading
 * counts only when a second one a moment later agrees. */
PanelState ReadPanel()
{
    PanelState state = ReadPanelOnce();
    // Each retry is compared with the reading just before it. If the board keeps changing, the
    // loop gives up after five retries, at least 2.5 ms of sleep, and the last reading is returned
    // unconfirmed.
    for (int attempt = 0; attempt < 5; attempt++) {
        usleep(500);
        PanelState again = ReadPanelOnce();
        if (again == state)
            break;
        state = again;
    }
    return state;
}

/* ---- The database ---- */

bool LoggingIsActive(const DatabaseState &database, double *age)
{
    const char *text = database.lastPacketAccess.c_str();
    char *end = nullptr;
    double last = std::strtod(text, &end);
    // No number was found, as with a missing value or the "(not a hash)" text from ReadAll. The
    // caller's age is then left untouched.
    if (end == text)
        return false;
    *age = UnixNow() - kAbsoluteTimeSince1970 - last;
    // For example, a stored 1000 means Unix time 978308200; at 978308205 the age is 5, which
    // counts as active.
    return *age < kLoggingActiveSeconds;
}

DatabaseWatcher::DatabaseWatcher(std::string socketPath) : socketPath_(std::move(socketPath)) {}

// True means only that a connect or a read was tried; whether it worked is told by the state's
// reachable flag. A fresh connection is read in the same call.
bool DatabaseWatcher::Poll(Clock::time_point now)
{
    if (now < next_)
        return false;
    if (!context_ && !Connect()) {
        next_ = now + kDatabaseRetryInterval;
        return true;
    }
    next_ = now + kDatabaseInterval;
    if (!ReadAll()) {
        // Replies to the pipelined commands may still be outstanding, so the connection is not
        // used again and the next due poll opens a new one. Fail has already copied the error text
        // out of it.
        context_.reset();
        state_.reachable = false;
    }
    return true;
}

std::unique_ptr<redisContext, RedisContextFree> ConnectRedis(const std::string &path, const std::string &host, int port,
                                                             timeval timeout, std::string *error)
{
    std::unique_ptr<redisContext, RedisContextFree> context(path.empty()
                                                                ? redisConnectWithTimeout(host.c_str(), port, timeout)
                                                                : redisConnectUnixWithTimeout(path.c_str(), timeout));
    // hiredis reports most connect failures inside a context it still returns, and gives null only
    // when it cannot allocate one. The text is copied before the holder frees the context.
    if (!context || context->err) {
        *error = context ? context->errstr : "out of memory";
        return nullptr;
    }
    // The timeout passed above limits connecting only; this one limits the commands that follow.
    redisSetTimeout(context.get(), timeout);
    return context;
}

bool DatabaseWatcher::Connect()
{
    context_ = ConnectRedis(socketPath_, std::string(), 0, kRedisTimeout, &state_.error);
    if (!context_) {
        state_.reachable = false;
        return false;
    }
    return true;
}

/* One round trip for all values: the commands go out together. */
bool DatabaseWatcher::ReadAll()
{
    // These calls only fill the output buffer; the first redisGetReply below sends it all.
    for (const DatabaseField &field : kDatabaseFields)
        if (redisAppendCommand(context_.get(), "HGET %s %s", field.key, field.subKey) != REDIS_OK)
            return Fail();
    // The values gather in a fresh object, so a failure halfway leaves the previous ones in place,
    // and success also clears an old error.
    DatabaseState fresh;
    for (const DatabaseField &field : kDatabaseFields) {
        void *raw = nullptr;
        if (redisGetReply(context_.get(), &raw) != REDIS_OK)
            return Fail();
        RedisReplyHolder reply(static_cast<redisReply *>(raw));
        // A nil reply matches neither branch and leaves the member empty. An error reply concerns
        // one key only, so the remaining replies are still read.
        if (reply->type == REDIS_REPLY_STRING)
            fresh.*field.value = std::string(reply->str, reply->len);
        else if (reply->type == REDIS_REPLY_ERROR)
            fresh.*field.value = "(not a hash)";
    }
    fresh.reachable = true;
    state_ = std::move(fresh);
    return true;
}

// Must run while the context still exists, before Poll drops it. It returns false so that ReadAll
// can pass it straight on.
bool DatabaseWatcher::Fail()
{
    state_.error = context_->errstr[0] ? context_->errstr : "no reply";
    return false;
}

/* ---- The helper commands ---- */

CommandLog::CommandLog(std::string path) : path_(std::move(path)) {}

void CommandLog::Poll(std::vector<LoggedCommand> *changed)
{
    if (path_.empty())
        return;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info;
    // A file shorter than what was already read must have been started over. The half line kept
    // from the old one goes too, or it would be glued to the first new line.
    if (fstat(fd, &info) == 0 && info.st_size < offset_) {
        offset_ = 0; /* a new log */
        pending_.clear();
    }
    char buffer[8192];
    for (;;) {
        ssize_t count = pread(fd, buffer, sizeof buffer, offset_);
        if (count <= 0)
            break;
        offset_ += count;
        pending_.append(buffer, size_t(count));
    }
    close(fd);
    size_t newline;
    // Only complete lines are applied; a tail without its newline waits in pending_ for the next
    // poll.
    while ((newline = pending_.find('\n')) != std::string::npos) {
        Apply(pending_.substr(0, newline), changed);
        pending_.erase(0, newline + 1);
    }
}

std::string CommandLog::TransferPhase() const
{
    // The newest matching run decides, so a retry after a failed transfer shows as running.
    for (auto command = commands_.rbegin(); command != commands_.rend(); ++command) {
        if (command->command.rfind("TevTransfer", 0) != 0)
            continue;
        if (command->ended == 0)
            return "running";
        return command->succeeded() ? "succeeded" : "failed";
    }
    return "none";
}

void CommandLog::Apply(const std::string &line, std::vector<LoggedCommand> *changed)
{
    std::string fields[3];
    size_t from = 0;
    // Three tabs must be present or the line is ignored. What follows the third is the text, which
    // may itself contain tabs.
    for (std::string &field : fields) {
        size_t tab = line.find('\t', from);
        if (tab == std::string::npos)
            return;
        field = line.substr(from, tab - from);
        from = tab + 1;
    }
    const double time = std::atof(fields[0].c_str());
    const std::string &pid = fields[1], &event = fields[2];
    const std::string text = line.substr(from);
    LoggedCommand *command = FindRunning(pid);
    if (event == "start") {
        commands_.push_back(LoggedCommand{pid, text, time, 0, "", ""});
        if (commands_.size() > kCommandsKept)
            commands_.pop_front();
        command = &commands_.back();
    } else if (command == nullptr) {
        return;
    } else if (event == "note") {
        command->note = text;
    } else if (event == "end") {
        command->ended = time;
        command->outcome = text;
    }
    // A copy is handed out, so a command that starts and ends within one poll appears twice, first
    // as running and then as ended.
    if (changed)
        changed->push_back(*command);
}

LoggedCommand *CommandLog::FindRunning(const std::string &pid)
{
    // The system may reuse a pid, so ended runs are passed over and the newest open one is taken.
    for (auto command = commands_.rbegin(); command != commands_.rend(); ++command)
        if (command->pid == pid && command->ended == 0)
            return &*command;
    return nullptr;
}

/* ---- The service's log ---- */

std::vector<std::string> LastLines(const std::string &path, size_t count)
{
    std::vector<std::string> lines;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lines;
    struct stat info;
    std::string text;
    if (fstat(fd, &info) == 0) {
        // A file of 20000 bytes is read from 3616 on, so the first line of the piece may be cut
        // short.
        off_t from = std::max<off_t>(0, info.st_size - kServiceLogTail);
        text.resize(size_t(info.st_size - from));
        ssize_t got = pread(fd, text.data(), text.size(), from);
        // The file may have shrunk since fstat, and a failed read gives -1; only the bytes
        // received are kept.
        text.resize(got > 0 ? size_t(got) : 0);
    }
    close(fd);
    size_t end = text.size();
    // Works backwards from the end. With "a\nb\n" the first round finds an empty piece and skips
    // it, then "b" and "a" are put in front in turn. Blank lines do not count towards the limit.
    while (end > 0 && lines.size() < count) {
        size_t start = text.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        if (end > start)
            lines.insert(lines.begin(), text.substr(start, end - start));
        end = start == 0 ? 0 : start - 1;
    }
    return lines;
}

/* "2024-05-01 12:00:00.123 Tev2UI-sim[42]: text" becomes "12:00:00 text":
 * the date and the program are the same on every line. */
std::string ShortLogLine(const std::string &line)
{
    const size_t program = line.find(" Tev2UI");
    const size_t text = line.find("]: ");
    // The length is tested first because the indexing after it relies on it. In the expected form
    // the date takes 0 to 9, the time starts at 11, and the milliseconds end at 22, which puts the
    // space before the program at 23.
    if (line.size() < 19 || line[4] != '-' || line[10] != ' ' || program != 23 || text == std::string::npos)
        return line;
    return line.substr(11, 8) + " " + line.substr(text + 3);
}

} // namespace PanelView
