/* SPDX-License-Identifier: MIT */
/*
 * panel_view_watch.h - what the panel view watches: the simulated board
 * in its shared file, the database values that drive the panel, the
 * helper commands the demo stand-ins log, and the end of the service's
 * log.  Everything is polled; nothing here blocks for long (Redis
 * commands time out after 0.2 s).
 */
#ifndef PANEL_VIEW_WATCH_H
#define PANEL_VIEW_WATCH_H

#include "PanelSimulator.h"

#include <hiredis/hiredis.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace PanelView {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

/* The value of an environment variable; empty when it is not set. */
std::string Environment(const char *name);
/* Seconds since the Unix epoch, from the wall clock. */
double UnixNow();
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* "HH:MM:SS" in local time. */
std::string ClockTime(double unixTime);

/* ---- The panel on the shared board ---- */

struct PanelState {
    /* 1 lit, 0 dark, kPanelSimLevelNotDriven before the service drives it */
    int lamp[2] = {kPanelSimLevelNotDriven, kPanelSimLevelNotDriven};
    uint16_t litSegments = 0; /* bit n: segment n of the LED bar is lit */
    bool buttonPressed = false;
    bool operator==(const PanelState &) const = default;
};

/* The board attached with PanelSimulatorAttachFile, as it is now. */
PanelState ReadPanel();

/* ---- The database values that drive the panel ---- */

struct DatabaseState {
    bool reachable = false;
    std::string error; /* why not, when not reachable */
    /* The values as stored; empty when missing. */
    std::string reachability, vpnEnabled, vpnState, usage, lastPacketAccess, sdPresent, sdWritable, serial;
};

/* True while "lastPacketAccess" lies less than ten seconds back (the
 * LED bar's edge blinks then); `age` gets how far back it lies. */
bool LoggingIsActive(const DatabaseState &database, double *age);

struct RedisContextFree {
    void operator()(redisContext *context) const { redisFree(context); }
};

/* A connection to the socket at `path`, or with an empty path to
 * host:port, whose commands time out after `timeout`; nullptr with
 * `error` set when there is none. */
std::unique_ptr<redisContext, RedisContextFree> ConnectRedis(const std::string &path, const std::string &host, int port,
                                                             timeval timeout, std::string *error);

/* Reads the values a few times a second over its own connection, and
 * connects again after a failure. */
class DatabaseWatcher {
public:
    explicit DatabaseWatcher(std::string socketPath);

    const DatabaseState &state() const { return state_; }
    /* Reads again when it is time; true when it tried. */
    bool Poll(Clock::time_point now);

private:
    bool Connect();
    bool ReadAll();
    bool Fail();

    std::string socketPath_;
    std::unique_ptr<redisContext, RedisContextFree> context_;
    DatabaseState state_;
    Clock::time_point next_{};
};

/* ---- The helper commands (the demo stand-ins' log) ---- */

/* One run of a helper program as the stand-ins logged it. */
struct LoggedCommand {
    std::string pid;
    std::string command; /* program and arguments */
    double started = 0;  /* Unix time */
    double ended = 0;    /* 0 while it runs */
    std::string note;    /* the last thing it said */
    std::string outcome; /* "exit 0", "exit 143 (SIGTERM)", ... */
    bool succeeded() const { return outcome == "exit 0"; }
};

/* Follows the log file as the stand-ins append to it (lines of
 * "<time>\t<pid>\t<start|note|end>\t<text>"). */
class CommandLog {
public:
    explicit CommandLog(std::string path);

    /* Oldest first; the last 64. */
    const std::deque<LoggedCommand> &commands() const { return commands_; }
    /* Reads what was appended; `changed` gets each command whose state
     * changed, in order. */
    void Poll(std::vector<LoggedCommand> *changed);
    /* The SD-card transfer as far as the transfer tool's runs tell:
     * "none", "running", "succeeded" or "failed". */
    std::string TransferPhase() const;

private:
    void Apply(const std::string &line, std::vector<LoggedCommand> *changed);
    LoggedCommand *FindRunning(const std::string &pid);

    std::string path_;
    off_t offset_ = 0;
    std::string pending_; /* a line not yet complete */
    std::deque<LoggedCommand> commands_;
};

/* ---- The service's log ---- */

/* The last `count` lines of the file (none when it cannot be read). */
std::vector<std::string> LastLines(const std::string &path, size_t count);
/* A service log line without its date and program name. */
std::string ShortLogLine(const std::string &line);

} // namespace PanelView

#endif
