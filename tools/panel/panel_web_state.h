/* SPDX-License-Identifier: MIT */
/*
 * panel_web_state.h - what the panel page shows, kept up to date by
 * threads of their own and handed to the page's event streams as JSON.
 *
 * Simulated board (the demo): one thread samples the board file every
 * 25 ms and presses or lets go the button; another follows the database,
 * the helper commands and the service's log, so that a slow database
 * never holds up the lamps.  A device: one thread reads the panel the
 * service publishes in "frontPanel.info".
 */
#ifndef PANEL_WEB_STATE_H
#define PANEL_WEB_STATE_H

#include "panel_view_watch.h"

#include <hiredis/hiredis.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace PanelWeb {

using PanelView::Clock;

/* Text as a JSON string, quotes included. */
std::string JsonString(std::string_view text);

/* ---- Where a Redis server is ---- */

/* A socket path (anything with a '/') or HOST:PORT. */
struct Endpoint {
    std::string path;
    std::string host;
    int port = 0;
    std::string text;
};
bool ParseEndpoint(const std::string &text, Endpoint *endpoint);

using RedisContextHolder = std::unique_ptr<redisContext, PanelView::RedisContextFree>;
/* A connection whose commands time out after `timeout`; nullptr with
 * `error` set when there is none. */
RedisContextHolder ConnectRedis(const Endpoint &endpoint, timeval timeout, std::string *error);

/* ---- The state, versioned ---- */

/* The page's state as one JSON object made of parts ("name": value) that
 * different threads set.  Every change makes a new version and wakes
 * those waiting for one. */
class PublishedState {
public:
    enum Part { kMode, kBoard, kDatabase, kActivity, kDevice, kPartCount };

    PublishedState();
    void Set(Part part, std::string json);
    /* Waits until there is a version newer than `seen`, `timeout` passes
     * or the state is closed; gives the version then (`seen` when none is
     * newer) and, with a newer one, the JSON in `json`. */
    uint64_t WaitNewer(uint64_t seen, std::chrono::milliseconds timeout, std::string *json);
    /* Wakes every waiter for good. */
    void Close();
    bool closed();

private:
    std::string ComposeLocked() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> parts_;
    uint64_t version_ = 1;
    bool closed_ = false;
};

/* A thread that calls `step` at every interval until it is stopped. */
class Poller {
public:
    Poller() = default;
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;
    ~Poller() { Stop(); }

    template <typename Step>
    void Start(std::chrono::milliseconds interval, Step step)
    {
        thread_ = std::thread([this, interval, step]() mutable {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                lock.unlock();
                step();
                lock.lock();
                wake_.wait_for(lock, interval, [this] { return stopping_ || woken_; });
                woken_ = false;
            }
        });
    }
    /* The next step comes at once. */
    void Wake();
    void Stop();

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool woken_ = false;
};

/* ---- The demo: a simulated board ---- */

struct DemoOptions {
    std::string board;
    std::string commands;
    std::string serviceLog;
    Endpoint database;
    std::string databaseName; /* what the page calls it; the endpoint becomes its tooltip */
    std::string loggerPause; /* while this file exists the demo's logger loop rests */
};

class DemoMonitor {
public:
    DemoMonitor(const DemoOptions &options, PublishedState *state);
    ~DemoMonitor() { Stop(); }

    void Start();
    void Stop();
    /* The board thread presses or lets go the button at once. */
    void SetButton(bool pressed);
    /* One of the page's controls (see kControls in the source); false
     * with `error` set when it is unknown or failed. */
    bool Control(const std::string &action, const std::string &value, std::string *error);

private:
    void BoardStep();
    bool KeepBoardAttached();
    void SlowStep();
    std::string DatabaseJson();
    std::string ActivityJson();
    bool SetLogging(bool on, std::string *error);
    bool RunCommand(const std::vector<std::string> &arguments, std::string *error);

    const DemoOptions options_;
    PublishedState *state_;
    Poller boardPoller_, slowPoller_;

    /* Board thread only, but for the button request. */
    std::mutex buttonMutex_;
    std::optional<bool> buttonRequest_;
    bool attached_ = false;
    dev_t boardDevice_ = 0;
    ino_t boardInode_ = 0;
    bool boardRefusedSaid_ = false;
    std::optional<Clock::time_point> pressedSince_;

    /* Slow thread only. */
    PanelView::DatabaseWatcher database_;
    PanelView::CommandLog commands_;
    std::vector<std::string> serviceLog_;
    Clock::time_point nextServiceLog_{};

    std::mutex controlMutex_; /* one control at a time, over one connection */
    RedisContextHolder control_;
};

/* ---- A device: its published panel ---- */

class DeviceMonitor {
public:
    DeviceMonitor(Endpoint database, PublishedState *state);
    ~DeviceMonitor() { poller_.Stop(); }

    void Start();
    void Stop() { poller_.Stop(); }

private:
    void Step();

    const Endpoint database_;
    PublishedState *state_;
    Poller poller_;
    RedisContextHolder context_;
    Clock::time_point nextConnect_{};
};

} // namespace PanelWeb

#endif
