/*
 * panel_view.cpp - a live view of the simulated front panel, for running
 * Tev2UI-sim on a PC.
 *
 * It maps the board file that Tev2UI-sim keeps its panel in
 * (TEV2UI_PANEL_BOARD) and shows, twenty times a second, the two indicator
 * lamps and the ten-segment LED bar as the chips drive them.  The space
 * key presses the front-panel button and leaves it pressed until the next
 * space (a terminal reports no key releases, so the button toggles).
 * Beside the panel it shows the database values that drive it (read from
 * Redis four times a second), the helper commands the service started
 * (from the log the demo stand-ins append to) and the end of the
 * service's own log.
 *
 *   panel_view [--board FILE] [--commands FILE] [--service-log FILE]
 *              [--service-pid PID] [--redis SOCKET] [--plain] [--seconds N]
 *   panel_view [--board FILE] --button press|release
 *
 * --plain prints one line per change instead of drawing a screen, for
 * tests and for output that is not a terminal.
 */
#include "PanelSimulator.h"

#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <getopt.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

/* Seconds from the Unix epoch to the device's absolute time origin
 * (2001-01-01 00:00:00 UTC), the scale of "lastPacketAccess". */
constexpr double kAbsoluteTimeSince1970 = 978307200.0;
// This is also the poll() timeout in View::Run, so it bounds how late a lamp change is seen. A key
// or a signal ends the wait sooner.
constexpr auto kFrameInterval = std::chrono::milliseconds(50);
// At 50 ms a frame this is one read of the database every fifth frame; the frames between show the
// values of the last read.
constexpr auto kDatabaseInterval = std::chrono::milliseconds(250);
// Applies after a failed connect only. A connection that breaks while reading is tried again after
// the ordinary 250 ms, and if that connect fails the slower pace sets in.
constexpr auto kDatabaseRetryInterval = std::chrono::seconds(1);
constexpr auto kServiceLogInterval = std::chrono::milliseconds(500);
/* "lastPacketAccess" younger than this makes the bar's edge blink. */
constexpr double kLoggingActiveSeconds = 10.0;

// Wall-clock time, because the values compared with it (the command log's start times and
// "lastPacketAccess") are wall-clock times too. Intervals inside the view use the steady Clock
// instead, which does not jump when the system time is set.
double UnixNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf. A
// std::string must therefore be passed as c_str().
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 bytes, since vsnprintf keeps the last byte of the buffer for the
// terminator. Longer text has to be joined with std::string's + instead, as Draw does with whole
// rows.
std::string Format(const char *format, ...)
{
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// Gives local time with the fraction of a second dropped. The eight characters of HH:MM:SS and the
// terminator fit the 16-byte buffer.
std::string ClockTime(double unixTime)
{
    time_t seconds = time_t(unixTime);
    tm local;
    localtime_r(&seconds, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    return buffer;
}

/* ---- Options ---- */

struct Options {
    std::string board;
    std::string commands;
    std::string serviceLog;
    std::string redisSocket = "/tmp/redis.sock";
    // 0 means no service is followed: the title then says nothing about one, and plain mode prints
    // no service lines.
    pid_t servicePid = 0;
    // Run also falls back to plain mode when standard input or output is not a terminal.
    bool plain = false;
    double seconds = 0; /* 0: until told to stop */
    std::string button; /* one-shot: "press" or "release" */
};

void Usage(FILE *to)
{
    std::fputs("usage: panel_view [--board FILE] [--commands FILE] [--service-log FILE]\n"
               "                  [--service-pid PID] [--redis SOCKET] [--plain] [--seconds N]\n"
               "       panel_view [--board FILE] --button press|release\n"
               "The board file defaults to $TEV2UI_PANEL_BOARD, the command log to\n"
               "$TEV2UI_DEMO_LOG, the Redis socket to /tmp/redis.sock.\n"
               "In the view: space presses the button and leaves it pressed until the\n"
               "next space; q or Ctrl-C quits.\n",
               to);
}

// A variable that is not set reads as an empty string, because building a std::string from a null
// pointer is not allowed.
std::string Environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// False means the usage text is to be shown: an unknown option, a stray argument, no board from
// either source, or a --button value other than the two known words. Numbers go through atoi and
// atof, so text that is no number counts as 0, which stands for no service or no time limit.
bool ParseOptions(int argc, char **argv, Options *options)
{
    static const option kLongOptions[] = {
        {"board", required_argument, nullptr, 'b'},   {"commands", required_argument, nullptr, 'c'},
        {"service-log", required_argument, nullptr, 'l'}, {"service-pid", required_argument, nullptr, 'p'},
        {"redis", required_argument, nullptr, 'r'},   {"plain", no_argument, nullptr, 'P'},
        {"seconds", required_argument, nullptr, 's'}, {"button", required_argument, nullptr, 'B'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    // The environment is read before the options so that an option on the command line replaces
    // it.
    options->board = Environment("TEV2UI_PANEL_BOARD");
    options->commands = Environment("TEV2UI_DEMO_LOG");
    for (;;) {
        int option = getopt_long(argc, argv, "h", kLongOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'b': options->board = optarg; break;
        case 'c': options->commands = optarg; break;
        case 'l': options->serviceLog = optarg; break;
        case 'p': options->servicePid = pid_t(std::atoi(optarg)); break;
        case 'r': options->redisSocket = optarg; break;
        case 'P': options->plain = true; break;
        case 's': options->seconds = std::atof(optarg); break;
        case 'B': options->button = optarg; break;
        case 'h': Usage(stdout); std::exit(0);
        default: return false;
        }
    }
    // getopt_long leaves optind at the first argument that is not an option, so anything short of
    // argc means there was one too many.
    if (optind != argc || options->board.empty())
        return false;
    return options->button.empty() || options->button == "press" || options->button == "release";
}

/* ---- The panel on the shared board ---- */

struct PanelState {
    // The index is the indicator's number. 1 is on and 0 is off; any other level is shown as
    // undriven in plain mode and as off on the screen.
    int lamp[2] = {kPanelSimLevelNotDriven, kPanelSimLevelNotDriven};
    // Bit n stands for segment n, so 0x300 means segments 8 and 9 are lit.
    uint16_t litSegments = 0;
    bool buttonPressed = false;
    // Compares every member. ReadPanel uses it to tell a settled reading and PlainReporter to tell
    // a change, so a field added here takes part in both.
    bool operator==(const PanelState &) const = default;
};

// The board must be attached, as the button is read straight through PanelSimulatorBoard(). The
// four values are fetched one after the other, so a single call may mix two moments; ReadPanel
// guards against that.
PanelState ReadPanelOnce()
{
    PanelState state;
    state.lamp[0] = PanelSimulatorLineLevel(kPanelSimLineIndicator0);
    state.lamp[1] = PanelSimulatorLineLevel(kPanelSimLineIndicator1);
    state.litSegments = PanelSimulatorLitSegments();
    state.buttonPressed = PanelSimulatorBoard()->buttonPressed != 0;
    return state;
}

/* The service writes the two latch bytes of the bar one after the other;
 * a read between them would show a bar that never was, so a reading
 * counts only when a second one a moment later agrees. */
PanelState ReadPanel()
{
    PanelState state = ReadPanelOnce();
    // At most five more readings, 500 microseconds apart, so this takes some 2.5 ms of a 50 ms
    // frame at worst. If no two in a row agree, the last one is used and the next frame reads
    // again.
    for (int attempt = 0; attempt < 5; attempt++) {
        usleep(500);
        PanelState again = ReadPanelOnce();
        if (again == state)
            break;
        state = again;
    }
    return state;
}

/* ---- The database values that drive the panel ---- */

struct DatabaseState {
    // To be tested before the values below: a failed read leaves the old ones in place and only
    // clears this flag and sets the error.
    bool reachable = false;
    std::string error;
    // Kept as the text Redis gave. An empty string means the field has no value, and the displays
    // show it as "-".
    std::string reachability, vpnEnabled, vpnState, usage, lastPacketAccess, sdPresent, sdWritable, serial,
        ipRecoveryEnabled, ipRecoveryInterval;
};

// Lets unique_ptr close the connection through hiredis, so that reset() is all it takes to drop a
// broken one. unique_ptr does not call it for a null pointer.
struct RedisContextFree {
    void operator()(redisContext *context) const { redisFree(context); }
};
struct RedisReplyFree {
    void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using RedisContextHolder = std::unique_ptr<redisContext, RedisContextFree>;
using RedisReplyHolder = std::unique_ptr<redisReply, RedisReplyFree>;

// Keeps one connection and a copy of the values, both refreshed by Poll on the caller's thread.
// The connection is made on demand and thrown away at the first error, so a server that restarts
// is found again without further help.
class DatabaseWatcher {
public:
    explicit DatabaseWatcher(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    // The reference stays good as long as the watcher lives, but what it refers to changes with
    // Poll.
    const DatabaseState &state() const { return state_; }

    /* Reads again when it is time; true when something was read. */
    bool Poll(Clock::time_point now)
    {
        // next_ starts at the clock's zero, so the first call reads at once.
        if (now < next_)
            return false;
        // A failed connect also returns true below, because the state may have changed to
        // unreachable and plain mode has to report that.
        if (!context_ && !Connect()) {
            next_ = now + kDatabaseRetryInterval;
            return true;
        }
        next_ = now + kDatabaseInterval;
        // After an error hiredis does not allow the context to be used again, and replies still
        // under way would be taken for answers to later commands. Dropping it makes the next Poll
        // connect afresh.
        if (!ReadAll()) {
            context_.reset();
            state_.reachable = false;
        }
        return true;
    }

private:
    // The pointer to member says where in DatabaseState the value goes, so a new value needs only
    // a member there and a row in the table.
    struct Field {
        const char *key;
        const char *subKey;
        std::string DatabaseState::*value;
    };
    // ReadAll walks this table twice, once to send and once to receive. Redis answers in the order
    // it was asked, so the row gives each reply its place.
    static constexpr Field kFields[] = {
        {"network.state", "reachability", &DatabaseState::reachability},
        {"vpn.config", "enabled", &DatabaseState::vpnEnabled},
        {"vpn.state", "state", &DatabaseState::vpnState},
        {"logger.state", "usage", &DatabaseState::usage},
        {"logger.state", "lastPacketAccess", &DatabaseState::lastPacketAccess},
        {"sdCard.state", "sdCardPresent", &DatabaseState::sdPresent},
        {"sdCard.state", "sdCardWritable", &DatabaseState::sdWritable},
        {"device.info", "serial", &DatabaseState::serial},
        {"network.config", "ipRecoveryEnabled", &DatabaseState::ipRecoveryEnabled},
        {"network.config", "ipRecoveryInterval", &DatabaseState::ipRecoveryInterval},
    };

    // On failure the message is copied out of the context before the context is freed. hiredis
    // returns null only when it cannot allocate one; other failures come as a context with err
    // set.
    bool Connect()
    {
        // 200 ms, used for connecting and then for each wait on the socket. Polling shares a
        // thread with the drawing and the keys, so a server that hangs must not hold them for
        // long.
        const timeval timeout = {0, 200000};
        context_.reset(redisConnectUnixWithTimeout(socketPath_.c_str(), timeout));
        if (!context_ || context_->err) {
            state_.reachable = false;
            state_.error = context_ ? context_->errstr : "out of memory";
            context_.reset();
            return false;
        }
        redisSetTimeout(context_.get(), timeout);
        return true;
    }

    /* One round trip for all values: the commands go out together. */
    bool ReadAll()
    {
        // redisAppendCommand only puts the command in the output buffer; the first redisGetReply
        // below sends them all.
        for (const Field &field : kFields)
            if (redisAppendCommand(context_.get(), "HGET %s %s", field.key, field.subKey) != REDIS_OK)
                return Fail();
        // The replies are gathered here and moved into state_ once all of them have arrived, so
        // the shown values never mix two reads.
        DatabaseState fresh;
        for (const Field &field : kFields) {
            void *raw = nullptr;
            if (redisGetReply(context_.get(), &raw) != REDIS_OK)
                return Fail();
            RedisReplyHolder reply(static_cast<redisReply *>(raw));
            // A missing key or field gives a nil reply, which matches neither branch and leaves
            // the string empty. An error reply, such as for a key of another type, spoils that one
            // value and not the whole read.
            if (reply->type == REDIS_REPLY_STRING)
                fresh.*field.value = std::string(reply->str, reply->len);
            else if (reply->type == REDIS_REPLY_ERROR)
                fresh.*field.value = "(not a hash)";
        }
        fresh.reachable = true;
        state_ = std::move(fresh);
        return true;
    }

    // Must run while the context still exists, since the message is in it; Poll frees it only
    // after ReadAll has returned. Always returns false so that callers can return its result.
    bool Fail()
    {
        state_.error = context_->errstr[0] ? context_->errstr : "no reply";
        return false;
    }

    std::string socketPath_;
    RedisContextHolder context_;
    DatabaseState state_;
    Clock::time_point next_{};
};

// Example: with the Unix time at 978307305 and a stored value of 100, the age is 978307305 -
// 978307200 - 100 = 5 seconds, under the limit of 10, so logging is active. When the value is
// empty or no number, the result is false and `age` is left as it was.
bool LoggingIsActive(const DatabaseState &database, double *age)
{
    if (database.lastPacketAccess.empty())
        return false;
    char *end = nullptr;
    double last = std::strtod(database.lastPacketAccess.c_str(), &end);
    // strtod leaves `end` at the start when it could convert nothing, as with the "(not a hash)"
    // that ReadAll puts in.
    if (end == database.lastPacketAccess.c_str())
        return false;
    *age = UnixNow() - kAbsoluteTimeSince1970 - last;
    return *age < kLoggingActiveSeconds;
}

/* ---- The helper commands (the demo stand-ins' log) ---- */

struct HelperCommand {
    std::string pid;
    std::string command; /* program and arguments */
    double started = 0;
    double ended = 0;   /* 0 while it runs */
    // Plain mode takes a running command with an empty note for one that has just started.
    std::string note;   /* the last thing it said */
    std::string outcome;
    // Compares the whole text, so any other outcome counts as failed. It means something only once
    // `ended` is set, as the outcome is empty until then.
    bool succeeded() const { return outcome == "exit 0"; }
};

/* Follows the log file as the stand-ins append to it. */
class CommandLog {
public:
    explicit CommandLog(std::string path) : path_(std::move(path)) {}

    const std::deque<HelperCommand> &commands() const { return commands_; }

    /* Reads what was appended; `changed` gets each command whose state
     * changed, in order. */
    void Poll(std::vector<HelperCommand> *changed)
    {
        if (path_.empty())
            return;
        // The file is opened anew at each poll, so a log that does not exist yet or was replaced
        // is picked up. While it cannot be opened, the commands known so far stay.
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat info;
        // A file shorter than what was already read cannot be the same log grown longer, so
        // reading starts over. The half line left from the old one is dropped, or it would be
        // glued to the first new line.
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
        while ((newline = pending_.find('\n')) != std::string::npos) {
            Apply(pending_.substr(0, newline), changed);
            pending_.erase(0, newline + 1);
        }
    }

    /* The SD-card transfer as far as the transfer tool's runs tell. */
    std::string TransferPhase() const
    {
        // Goes from the newest command back, so the latest transfer run decides and older results
        // no longer count. The rfind with position 0 tests whether the command starts with the
        // tool's name.
        for (auto command = commands_.rbegin(); command != commands_.rend(); ++command) {
            if (command->command.rfind("TevTransfer", 0) != 0)
                continue;
            if (command->ended == 0)
                return "running";
            return command->succeeded() ? "succeeded" : "failed";
        }
        return "none";
    }

private:
    // When a 65th command starts, the oldest is forgotten, whether it has ended or not. The screen
    // shows eight at most.
    static constexpr size_t kKept = 64;

    // A line is time, process id, event and text, split by tabs: "100.5<tab>42<tab>start<tab>tool
    // -x" adds a command 42 started at 100.5. Only the first three tabs divide, so the text may
    // hold more. A line with fewer is ignored.
    void Apply(const std::string &line, std::vector<HelperCommand> *changed)
    {
        std::vector<std::string> fields;
        size_t from = 0;
        for (int i = 0; i < 3; i++) {
            size_t tab = line.find('\t', from);
            if (tab == std::string::npos)
                return;
            fields.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        const double time = std::atof(fields[0].c_str());
        const std::string &pid = fields[1], &event = fields[2];
        const std::string text = line.substr(from);
        HelperCommand *command = Find(pid);
        if (event == "start") {
            // A start always makes a new entry, even when the process id was seen before, as ids
            // are used again.
            commands_.push_back(HelperCommand{pid, text, time, 0, "", ""});
            if (commands_.size() > kKept)
                commands_.pop_front();
            command = &commands_.back();
        } else if (command == nullptr) {
            // A note or an end without a running command of that id is dropped. This happens when
            // its start was pushed out of the list.
            return;
        } else if (event == "note") {
            command->note = text;
        } else if (event == "end") {
            command->ended = time;
            command->outcome = text;
        }
        // A copy is handed over, not a pointer. If start, note and end arrive in one poll, each
        // copy keeps the state of its moment and plain mode can print three different lines.
        if (changed)
            changed->push_back(*command);
    }

    // Looks for a running command only, newest first, so an ended one with the same process id is
    // never altered. The pointer is into commands_ and is meant for use within Apply.
    HelperCommand *Find(const std::string &pid)
    {
        for (auto command = commands_.rbegin(); command != commands_.rend(); ++command)
            if (command->pid == pid && command->ended == 0)
                return &*command;
        return nullptr;
    }

    std::string path_;
    // How far the file has been read, in bytes, including what still waits in pending_.
    off_t offset_ = 0;
    std::string pending_;
    std::deque<HelperCommand> commands_;
};

/* ---- The end of the service's log ---- */

std::vector<std::string> LastLines(const std::string &path, size_t count)
{
    std::vector<std::string> lines;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lines;
    struct stat info;
    std::string text;
    if (fstat(fd, &info) == 0) {
        // Only the last 16 KB are read, however long the log is. In a longer file the first line
        // read may therefore be the tail of one, which shows only if fewer than `count` lines
        // follow it.
        off_t from = std::max<off_t>(0, info.st_size - 16384);
        text.resize(size_t(info.st_size - from));
        ssize_t got = pread(fd, text.data(), text.size(), from);
        // The file may have shrunk since fstat, or the read may have failed; the text is cut to
        // what really came.
        text.resize(got > 0 ? size_t(got) : 0);
    }
    close(fd);
    size_t end = text.size();
    while (end > 0 && lines.size() < count) {
        // Works backwards. For "a\nb\n" the first round finds the final newline and an empty
        // piece, which is skipped; the next ones yield "b" and then "a", each put in front. Blank
        // lines are left out in the same way and do not count.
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
    // In the stamped form the date takes 10 characters, a blank follows, the time with
    // milliseconds ends at index 22, and so the program's name has its blank at 23. A line of any
    // other shape is returned whole.
    if (line.size() < 19 || line[4] != '-' || line[10] != ' ' || program != 23 || text == std::string::npos)
        return line;
    return line.substr(11, 8) + " " + line.substr(text + 3);
}

/* ---- Signals ---- */

volatile sig_atomic_t __viewStop = 0;
// Set in the signal handler and cleared in View::Frame. The handlers do no more than set a flag,
// since hardly any library call is allowed inside one.
volatile sig_atomic_t __viewResized = 0;

void HandleStop(int) { __viewStop = 1; }
void HandleResize(int) { __viewResized = 1; }

void InstallSignalHandlers()
{
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = HandleStop; /* no SA_RESTART: poll() wakes up */
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    // Also without SA_RESTART, so a new window size ends the wait in poll() and the next frame is
    // drawn at once.
    action.sa_handler = HandleResize;
    sigaction(SIGWINCH, &action, nullptr);
}

bool ServiceIsRunning(pid_t pid)
{
    // Signal 0 delivers nothing and only checks whether the process exists. EPERM means it exists
    // but belongs to another user. The test for a positive pid matters because kill() gives 0 and
    // negative numbers the meaning of process groups.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

/* ---- The state shown, gathered once per frame ---- */

struct Snapshot {
    PanelState panel;
    double buttonHeld = 0; /* seconds, while pressed */
    // This and the next pointer refer to members of View and are good for the frame being drawn;
    // both must be set before the screen composes it.
    const DatabaseState *database = nullptr;
    const CommandLog *commands = nullptr;
    std::vector<std::string> serviceLog;
    bool serviceRunning = false;
};

/* ---- Plain mode: one line per change ---- */

class PlainReporter {
public:
    PlainReporter() : start_(Clock::now()) {}

    void Panel(const PanelState &panel)
    {
        // The flag is needed because the first reading may equal a default PanelState and would
        // then go unprinted.
        if (havePanel_ && panel == panel_)
            return;
        havePanel_ = true;
        panel_ = panel;
        std::string bar;
        // Written from segment 9 down, as on the screen: segments 9 and 8 lit give "##........".
        for (int segment = kPanelSimSegmentCount - 1; segment >= 0; segment--)
            bar += (panel.litSegments >> segment) & 1 ? '#' : '.';
        Print(Format("panel lamp0=%s lamp1=%s bar=%s button=%s", Lamp(panel.lamp[0]), Lamp(panel.lamp[1]),
                     bar.c_str(), panel.buttonPressed ? "pressed" : "released"));
    }

    void Database(const DatabaseState &database)
    {
        std::string line;
        if (!database.reachable) {
            line = "db unreachable: " + database.error;
        } else {
            double age = 0;
            // Only "active" or "idle" is printed, not the age. The age differs at each read, and
            // the comparison below would then print a line four times a second.
            line = Format("db reachability=%s vpn.enabled=%s vpn.state=%s usage=%s logging=%s sd.present=%s "
                          "sd.writable=%s",
                          Value(database.reachability), Value(database.vpnEnabled), Value(database.vpnState),
                          Value(database.usage), LoggingIsActive(database, &age) ? "active" : "idle",
                          Value(database.sdPresent), Value(database.sdWritable));
        }
        if (line != database_) {
            database_ = line;
            Print(line);
        }
    }

    void Command(const HelperCommand &command)
    {
        // The order of the tests tells the event from the state: an ended command may still have
        // its last note, so the end is checked first, and the start is what remains.
        if (command.ended != 0)
            Print(Format("command end %s %s: %s after %.1f s", command.pid.c_str(), command.command.c_str(),
                         command.outcome.c_str(), command.ended - command.started));
        else if (!command.note.empty())
            Print(Format("command note %s %s: %s", command.pid.c_str(), command.command.c_str(),
                         command.note.c_str()));
        else
            Print(Format("command start %s %s", command.pid.c_str(), command.command.c_str()));
    }

    void Transfer(const std::string &phase)
    {
        if (phase != transfer_) {
            transfer_ = phase;
            Print("transfer " + phase);
        }
    }

    void Service(bool running)
    {
        if (running != serviceRunning_) {
            serviceRunning_ = running;
            Print(running ? "service running" : "service not running");
        }
    }

private:
    static const char *Lamp(int level) { return level == 1 ? "on" : level == 0 ? "off" : "undriven"; }
    // Returns a pointer into its argument, so the string must outlive the call to Format that uses
    // it; a temporary bound in the same expression does.
    static const char *Value(const std::string &value) { return value.empty() ? "-" : value.c_str(); }

    void Print(const std::string &line)
    {
        std::printf("[%8.2f] %s\n", Seconds(Clock::now() - start_).count(), line.c_str());
        // Flushed after each line, as output to a pipe or a file is otherwise held back until a
        // buffer is full.
        std::fflush(stdout);
    }

    Clock::time_point start_;
    bool havePanel_ = false;
    PanelState panel_;
    std::string database_;
    std::string transfer_;
    // Empty until the first report, so that one is printed whichever way it turns out.
    std::optional<bool> serviceRunning_;
};

/* ---- Screen mode ---- */

struct Glyphs {
    const char *lampOn, *lampOff, *segmentLit, *segmentDark, *rule, *note;
};
const Glyphs kUnicodeGlyphs = {"\u25cf", "\u25cb", "\u2588", "\u00b7", "\u2500", "\u21b3"};
const Glyphs kAsciiGlyphs = {"*", "o", "#", ".", "-", "->"};

const char *const kReset = "\x1b[0m";
const char *const kBold = "\x1b[1m";
const char *const kDim = "\x1b[2m";
const char *const kRed = "\x1b[1;31m";
const char *const kGreen = "\x1b[1;32m";
const char *const kYellow = "\x1b[1;33m";

/* Cuts a line with escape sequences to `width` columns (every printed
 * character here is one column wide). */
std::string Clip(const std::string &line, int width)
{
    std::string out;
    int columns = 0;
    for (size_t i = 0; i < line.size();) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // Escape sequences take no columns and are copied even beyond the width. Those used in
        // rows are colours and end in 'm', which is what the search relies on.
        if (c == 0x1b) {
            size_t end = line.find('m', i);
            end = end == std::string::npos ? line.size() : end + 1;
            out.append(line, i, end - i);
            i = end;
            continue;
        }
        // The first byte of a UTF-8 character tells its length, so a character is kept or dropped
        // as a whole. The bar's full block starts with 0xE2 and is copied as three bytes but
        // counted as one column.
        size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (columns >= width) {
            i += length;
            continue;
        }
        out.append(line, i, length);
        columns++;
        i += length;
    }
    // The reset keeps a colour from running on into the next row when the text that would have
    // ended it was cut away.
    return out + kReset;
}

int VisibleWidth(const std::string &line)
{
    int columns = 0;
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == 0x1b) {
            size_t end = line.find('m', i);
            // `i` is left on the 'm', and the loop's own step moves past it. Other bytes count
            // unless they are UTF-8 continuation bytes, so each character counts once.
            i = end == std::string::npos ? line.size() : end;
        } else if ((c & 0xC0) != 0x80) {
            columns++;
        }
    }
    return columns;
}

/* Keeps only printable text from outside input (log lines). */
std::string Printable(const std::string &text)
{
    std::string out;
    // Each control character becomes one space, so the width stays predictable and an escape byte
    // cannot begin a sequence that Clip would not count. The cast keeps UTF-8 bytes, negative as
    // plain char, from being taken for control characters.
    for (char c : text)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return out;
}

class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    ~Terminal() { Restore(); }

    bool Enter()
    {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0)
            return false;
        termios raw = saved_;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // With VMIN and VTIME both 0 a read returns at once even without input, which lets
        // ReadKeys run in every frame without holding up the drawing.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        /* Ctrl-C stays a signal (it must reach the demo script as well);
         * a stopped or core-dumping view would leave the demo behind. */
        raw.c_cc[VSUSP] = _POSIX_VDISABLE;
        raw.c_cc[VQUIT] = _POSIX_VDISABLE;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0)
            return false;
        entered_ = true;
        // Switches to the alternate screen, hides the cursor and clears. The user's earlier screen
        // comes back when Restore leaves the alternate one.
        Write("\x1b[?1049h\x1b[?25l\x1b[2J");
        return true;
    }

    // May be called more than once: Run calls it at its end and the destructor again, and entered_
    // makes the second call do nothing. TCSAFLUSH discards keys not yet read, so they do not end
    // up in the shell.
    void Restore()
    {
        if (!entered_)
            return;
        entered_ = false;
        Write("\x1b[0m\x1b[?25h\x1b[?1049l");
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }

    static void Size(int *rows, int *columns)
    {
        winsize size = {};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
            *rows = size.ws_row;
            *columns = size.ws_col;
        } else {
            *rows = 24;
            *columns = 80;
        }
    }

    static void Write(const std::string &text)
    {
        // write() may take only part of the text or be broken off by a signal, which the resize
        // handler makes likely. It goes on from where it stopped and gives up on any other error.
        size_t done = 0;
        while (done < text.size()) {
            ssize_t count = write(STDOUT_FILENO, text.data() + done, text.size() - done);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            done += size_t(count);
        }
    }

private:
    termios saved_ = {};
    bool entered_ = false;
};

/* Draws the rows that changed since the last frame. */
class Screen {
public:
    explicit Screen(const Options &options) : options_(options)
    {
        // Gives the terminal's character set only because main() has called setlocale; in the
        // default "C" locale the plain glyphs would be chosen.
        const char *codeset = nl_langinfo(CODESET);
        glyphs_ = codeset && std::strcmp(codeset, "UTF-8") == 0 ? &kUnicodeGlyphs : &kAsciiGlyphs;
    }

    // An empty list never matches the number of rows, so the next Draw clears the screen and
    // writes every row.
    void Invalidate() { shown_.clear(); }

    void Draw(const Snapshot &snapshot)
    {
        int rows, columns;
        Terminal::Size(&rows, &columns);
        std::vector<std::string> lines = Compose(snapshot, rows);
        std::string out;
        // Each row is set to a lone NUL, which no composed line equals because Clip ends every
        // line with the reset sequence. So all rows are written after the clear, blank ones too.
        if (shown_.size() != size_t(rows)) {
            out += "\x1b[2J";
            shown_.assign(size_t(rows), std::string(1, '\0'));
        }
        for (int row = 0; row < rows; row++) {
            std::string line = Clip(row < int(lines.size()) ? lines[size_t(row)] : "", columns);
            if (line == shown_[size_t(row)])
                continue;
            // Terminal rows count from 1. The trailing sequence erases what a longer old line left
            // to the right.
            out += Format("\x1b[%d;1H", row + 1) + line + "\x1b[K";
            shown_[size_t(row)] = line;
        }
        if (!out.empty())
            Terminal::Write(out);
    }

private:
    // Gives exactly `rows` lines for a window of at least one row. With 24 rows the fixed part
    // takes 12, so left is 11 and the commands get 11 / 2 - 1 = 4 rows beside their heading. If
    // they fill them, 17 lines are used and the log gets 24 - 17 - 3 = 4.
    std::vector<std::string> Compose(const Snapshot &snapshot, int rows) const
    {
        std::vector<std::string> lines;
        std::string rule;
        for (int i = 0; i < 78; i++)
            rule += glyphs_->rule;
        std::string service = !options_.servicePid ? ""
                              : snapshot.serviceRunning
                                  ? Format("service running (pid %d)", int(options_.servicePid))
                                  : Format("%sservice NOT running%s", kRed, kReset);
        const std::string title = Format(" %sTev2UI on a simulated front panel%s", kBold, kReset);
        // Counts visible columns, since the colour sequences would make the strings seem longer.
        // On a narrow window one space remains and Clip cuts the end.
        const int gap = 79 - VisibleWidth(title) - VisibleWidth(service);
        lines.push_back(title + std::string(size_t(std::max(1, gap)), ' ') + service);
        lines.push_back(" " + rule);
        ComposePanel(snapshot, &lines);
        lines.push_back("");
        ComposeDatabase(snapshot, &lines);
        lines.push_back("");

        /* What is left goes to the helper commands and the service's log,
         * the commands first; the key line stays at the bottom. */
        const int left = rows - int(lines.size()) - 1;
        const int commandRows = std::clamp(left / 2 - 1, 1, 8);
        ComposeCommands(snapshot, commandRows, &lines);
        // The 3 are the blank line, the log's heading and the key line. Rows the commands left
        // unused go to the log.
        const int logRows = rows - int(lines.size()) - 3;
        if (!options_.serviceLog.empty() && logRows > 0) {
            lines.push_back("");
            lines.push_back(Format(" %sService log%s %s(%s)%s", kBold, kReset, kDim, options_.serviceLog.c_str(),
                                   kReset));
            for (const std::string &entry : LastSlice(snapshot.serviceLog, size_t(logRows)))
                lines.push_back("  " + Printable(ShortLogLine(entry)));
        }
        while (int(lines.size()) < rows - 1)
            lines.push_back("");
        // On a window too low for everything the lines above are cut here, so the key line still
        // gets the last row.
        lines.resize(size_t(std::max(rows - 1, 0)));
        lines.push_back(Format(" %s[space]%s press/release the button (toggle)   %s[q]%s or %sCtrl-C%s quit",
                               kBold, kReset, kBold, kReset, kBold, kReset));
        return lines;
    }

    static std::vector<std::string> LastSlice(const std::vector<std::string> &all, size_t count)
    {
        // The count is limited to the size, so a short log is returned whole.
        return std::vector<std::string>(all.end() - long(std::min(count, all.size())), all.end());
    }

    std::string Lamp(int level, const char *colour) const
    {
        if (level == 1)
            return Format("%s%s%s  ON ", colour, glyphs_->lampOn, kReset);
        return Format("%s%s  off%s", kDim, glyphs_->lampOff, kReset);
    }

    void ComposePanel(const Snapshot &snapshot, std::vector<std::string> *lines) const
    {
        const PanelState &panel = snapshot.panel;
        lines->push_back("  Lamp 0   " + Lamp(panel.lamp[0], kRed) +
                         Format("   %ssteady: network unreachable; blinking: SD-card transfer%s", kDim, kReset));
        lines->push_back("  Lamp 1   " + Lamp(panel.lamp[1], kGreen) +
                         Format("   %ssteady: online; blinking: VPN enabled, not connected%s", kDim, kReset));
        std::string bar = "[";
        int lit = 0;
        /* Segment 9 comes first: the bar fills from there. */
        for (int segment = kPanelSimSegmentCount - 1; segment >= 0; segment--) {
            bool on = (panel.litSegments >> segment) & 1;
            lit += on;
            // Segments 1 and 0, the last to fill, are yellow. The colour depends on the position
            // and not on how many are lit.
            bar += on ? Format("%s%s%s", segment <= 1 ? kYellow : kGreen, glyphs_->segmentLit, kReset)
                      : Format("%s%s%s", kDim, glyphs_->segmentDark, kReset);
        }
        bar += "]";
        lines->push_back("  LED bar  " + bar +
                         Format(" %2d lit  %sstorage usage; the edge blinks while logging%s", lit, kDim, kReset));
        std::string button;
        if (panel.buttonPressed) {
            // Whole seconds, rounded down: at 4.9 s the hint still says to hold, from 5 to 9 it
            // announces the erase and from 10 the reset. The hint only describes; nothing here
            // acts on the time.
            const int held = int(snapshot.buttonHeld);
            const char *hint = held < 5    ? "hold 5 s to erase, 10 s to reset"
                               : held < 10 ? "release now: erase the data"
                                           : "release now: factory reset";
            button = Format("%sPRESSED%s %2d s  %s", kYellow, kReset, held, hint);
        } else {
            button = Format("released  %sspace presses it (and space again releases)%s", kDim, kReset);
        }
        lines->push_back("  Button   " + button);
    }

    void ComposeDatabase(const Snapshot &snapshot, std::vector<std::string> *lines) const
    {
        const DatabaseState &database = *snapshot.database;
        if (!database.reachable) {
            lines->push_back(Format(" %sDatabase%s %s: %snot reachable%s (%s)", kBold, kReset,
                                    options_.redisSocket.c_str(), kRed, kReset, Printable(database.error).c_str()));
            // Three blank lines stand in for the three rows of values, so the parts below do not
            // move when the database comes and goes.
            lines->push_back("");
            lines->push_back("");
            lines->push_back("");
            return;
        }
        auto value = [](const std::string &text) { return text.empty() ? std::string("-") : Printable(text); };
        lines->push_back(Format(" %sDatabase%s %s  %sdevice %s%s", kBold, kReset, options_.redisSocket.c_str(), kDim,
                                value(database.serial).c_str(), kReset));
        lines->push_back(Format("  network  reachability %-8s VPN enabled %-6s VPN state %s",
                                value(database.reachability).c_str(), value(database.vpnEnabled).c_str(),
                                value(database.vpnState).c_str()));
        double age = 0;
        bool active = LoggingIsActive(database, &age);
        std::string access = database.lastPacketAccess.empty() ? "none"
                             : active                         ? Format("%.1f s ago (logging)", age)
                                                              : Format("%.0f s ago (idle)", age);
        lines->push_back(Format("  logger   %-24s last packet access %s",
                                ("usage " + value(database.usage) + " %").c_str(), access.c_str()));
        lines->push_back(Format("  SD card  present %-6s writable %-6s transfer %s", value(database.sdPresent).c_str(),
                                value(database.sdWritable).c_str(),
                                snapshot.commands->TransferPhase().c_str()));
    }

    /* Newest last; a command that still runs gets a second row with what
     * it is doing. */
    void ComposeCommands(const Snapshot &snapshot, int rows, std::vector<std::string> *lines) const
    {
        lines->push_back(Format(" %sHelper commands%s %s(newest last)%s", kBold, kReset, kDim, kReset));
        const auto &commands = snapshot.commands->commands();
        if (commands.empty()) {
            lines->push_back(Format("  %snone started yet%s", kDim, kReset));
            return;
        }
        const double now = UnixNow();
        std::vector<std::string> shown;
        // Collected from the newest back until the rows are used up, each put in front of the
        // last, which leaves the newest at the bottom.
        for (auto command = commands.rbegin(); command != commands.rend() && int(shown.size()) < rows; ++command) {
            std::string state;
            if (command->ended == 0)
                state = Format("%srunning %.0f s%s", kYellow, now - command->started, kReset);
            else
                state = Format("%s%s%s, %.1f s", command->succeeded() ? kGreen : kRed,
                               Printable(command->outcome).c_str(), kReset, command->ended - command->started);
            // A note needs two rows, its own and the command's, and is left out when only one
            // remains. It is inserted first so that the command's row then lands above it.
            if (command->ended == 0 && !command->note.empty() && int(shown.size()) + 2 <= rows)
                shown.insert(shown.begin(), Format("            %s %s%s%s", glyphs_->note, kDim,
                                                   Printable(command->note).c_str(), kReset));
            shown.insert(shown.begin(), Format("  %s %-43s ", ClockTime(command->started).c_str(),
                                               Printable(command->command).c_str()) +
                                            state);
        }
        lines->insert(lines->end(), shown.begin(), shown.end());
    }

    // Only a reference, so the Options in main() must outlive the view.
    const Options &options_;
    const Glyphs *glyphs_;
    std::vector<std::string> shown_;
};

/* ---- Running ---- */

int PressButton(const Options &options)
{
    if (!PanelSimulatorAttachFile(options.board.c_str())) {
        std::fprintf(stderr, "panel_view: cannot open the board %s: %s\n", options.board.c_str(),
                     std::strerror(errno));
        return 1;
    }
    PanelSimulatorSetButtonPressed(options.button == "press");
    PanelSimulatorDetachFile();
    return 0;
}

class View {
public:
    explicit View(const Options &options)
        : options_(options), database_(options.redisSocket), commands_(options.commands), screen_(options)
    {
    }

    int Run()
    {
        if (!PanelSimulatorAttachFile(options_.board.c_str())) {
            std::fprintf(stderr, "panel_view: cannot open the board %s: %s\n", options_.board.c_str(),
                         std::strerror(errno));
            return 1;
        }
        // Installed before the terminal is changed, so a signal that arrives later ends the loop
        // and Restore still runs.
        InstallSignalHandlers();
        const bool plain = options_.plain || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO);
        if (!plain && !terminal_.Enter())
            return 1;
        // With no time limit this is simply now; the loop looks at it only when seconds is above
        // 0.
        const auto deadline = Clock::now() + Seconds(options_.seconds);
        bool quit = false;
        while (!__viewStop && !quit) {
            const auto now = Clock::now();
            if (options_.seconds > 0 && now >= deadline)
                break;
            if (!plain)
                quit = ReadKeys();
            Frame(plain, now);
            // With no descriptor to watch, plain mode uses poll() as a plain 50 ms sleep that
            // signals can cut short. It leaves standard input unread.
            poll(plain ? nullptr : ReadablePoll(), plain ? 0 : 1, int(kFrameInterval.count()));
        }
        terminal_.Restore();
        PanelSimulatorDetachFile();
        return 0;
    }

private:
    pollfd *ReadablePoll()
    {
        input_ = {STDIN_FILENO, POLLIN, 0};
        return &input_;
    }

    /* Space toggles the button; q quits.  True to quit. */
    bool ReadKeys()
    {
        char keys[64];
        // Several keys may have gathered since the last frame, and each space toggles, so two in
        // one read leave the button as it was. An error gives -1 and the loop does not run.
        ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
        for (ssize_t i = 0; i < count; i++) {
            if (keys[i] == ' ')
                ToggleButton();
            else if (keys[i] == 'q' || keys[i] == 'Q')
                return true;
        }
        return false;
    }

    void ToggleButton()
    {
        // Asks the board rather than a remembered state, so the toggle is right even if another
        // process has moved the button meanwhile.
        const bool press = PanelSimulatorBoard()->buttonPressed == 0;
        PanelSimulatorSetButtonPressed(press);
    }

    // Gathers everything first and shows it afterwards, so a frame has one set of values. `now` is
    // the same for the button's time and for all that is due by interval.
    void Frame(bool plain, Clock::time_point now)
    {
        Snapshot snapshot;
        snapshot.panel = ReadPanel();
        // Counted from the first frame that sees the button down, whoever pressed it. A press that
        // was there before the view started counts from the view's start.
        if (snapshot.panel.buttonPressed && !pressedSince_)
            pressedSince_ = now;
        else if (!snapshot.panel.buttonPressed)
            pressedSince_.reset();
        if (pressedSince_)
            snapshot.buttonHeld = Seconds(now - *pressedSince_).count();
        const bool databaseRead = database_.Poll(now);
        std::vector<HelperCommand> changed;
        // Polled in both modes because the screen reads the list itself; the changed commands are
        // of use to plain mode only.
        commands_.Poll(&changed);
        snapshot.database = &database_.state();
        snapshot.commands = &commands_;
        snapshot.serviceRunning = ServiceIsRunning(options_.servicePid);

        if (plain) {
            if (options_.servicePid)
                plain_.Service(snapshot.serviceRunning);
            plain_.Panel(snapshot.panel);
            // Reported only after a read, though the reporter still prints nothing when the line
            // is the same as before.
            if (databaseRead)
                plain_.Database(database_.state());
            for (const HelperCommand &command : changed)
                plain_.Command(command);
            plain_.Transfer(commands_.TransferPhase());
            return;
        }
        if (!options_.serviceLog.empty() && now >= nextServiceLog_) {
            serviceLog_ = LastLines(options_.serviceLog, 40);
            nextServiceLog_ = now + kServiceLogInterval;
        }
        snapshot.serviceLog = serviceLog_;
        if (__viewResized) {
            // Cleared before drawing, so a resize that comes during the drawing sets it again and
            // is handled in the next frame.
            __viewResized = 0;
            screen_.Invalidate();
        }
        screen_.Draw(snapshot);
    }

    const Options &options_;
    DatabaseWatcher database_;
    CommandLog commands_;
    Terminal terminal_;
    Screen screen_;
    PlainReporter plain_;
    pollfd input_ = {};
    // Empty while the button is up; otherwise when it was first seen pressed.
    std::optional<Clock::time_point> pressedSince_;
    std::vector<std::string> serviceLog_;
    Clock::time_point nextServiceLog_{};
};

} // namespace

int main(int argc, char **argv)
{
    // Needed before the Screen is made, which picks its glyphs by the locale's character set.
    std::setlocale(LC_ALL, "");
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage(stderr);
        // 2 tells wrong usage from the 1 that stands for a board or terminal that could not be
        // opened.
        return 2;
    }
    if (!options.button.empty())
        return PressButton(options);
    View view(options);
    return view.Run();
}
