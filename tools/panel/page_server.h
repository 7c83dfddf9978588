/* SPDX-License-Identifier: MIT */
/*
 * page_server.h - the local page server the PC tools' pages share
 * (panel_web, fleet_web): a gated httplib server on 127.0.0.1 that serves
 * the page's built-in files and server-sent event streams, refuses to be
 * framed, answers nothing addressed by another name than the loopback's
 * (DNS rebinding) and no request with a body, and caps the event streams
 * open at once.
 */
#ifndef PAGE_SERVER_H
#define PAGE_SERVER_H

#include "panel_web_assets.h"
#include "panel_web_gate.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace PanelWeb {

/* Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every
 * thread it starts after, and ignores SIGPIPE (a browser that went away
 * is a failed write); gives the set for WaitForStop. */
sigset_t BlockStopSignals();
/* Waits for one of them, which main then answers by stopping in order. */
void WaitForStop(const sigset_t &signals);

/* A TCP port given on the command line: decimal digits, 1 to 65535,
 * nothing else. */
bool ParsePort(const char *text, int *port);

/* Text as a JSON string, quotes included. */
std::string JsonString(std::string_view text);

struct PageServerLimits {
    /* What a request is told when every thread is busy: "the panel's
     * server is busy". */
    std::string busyText;
    /* Each open event stream keeps one of the server's threads: forgotten
     * tabs could otherwise take them all, and nothing else would be
     * answered. */
    size_t maxEventStreams = 8;
    /* How long an event stream stays silent before it sends a comment, by
     * which a browser that went away is noticed. */
    std::chrono::milliseconds eventKeepAlive{5000};
};

/* Gives the next event of one stream: waits for it at most `timeout`,
 * sets `event` to its data (one line of JSON) or leaves it empty when
 * there was none in time; false ends the stream. */
using NextEvent = std::function<bool(std::chrono::milliseconds timeout, std::string *event)>;

class LocalPageServer {
public:
    explicit LocalPageServer(PageServerLimits limits);
    LocalPageServer(const LocalPageServer &) = delete;
    LocalPageServer &operator=(const LocalPageServer &) = delete;

    /* Every file of the table, "/index.html" also as "/". */
    void ServeAssets(const PanelWebAsset *assets);
    /* An event stream at `path`; `open` makes each new stream's source. */
    void ServeEvents(const std::string &path, std::function<NextEvent()> open);
    httplib::Server &routes() { return server_; }

    bool Bind(int port) { return server_.bind_to_port("127.0.0.1", port); }
    void Listen() { server_.Serve(); }
    void Stop() { server_.stop(); }
    /* Once bound: listens in a thread of its own until one of
     * `stopSignals` (BlockStopSignals) comes, then `closeSources`, which
     * ends the event streams, stops listening and waits for the thread. */
    void ServeUntilStopped(const sigset_t &stopSignals, const std::function<void()> &closeSources);

private:
    void Events(httplib::Response &response, NextEvent next);

    const PageServerLimits limits_;
    std::atomic<size_t> openStreams_{0};
    GatedServer server_;
};

} // namespace PanelWeb

#endif
