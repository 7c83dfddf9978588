// SPDX-License-Identifier: MIT
/*
 * panel_web.cpp - the front panel in a browser, for running Tev2UI-sim on
 * a PC and for looking at a device's panel from afar.
 *
 *   panel_web [--port N] [--board FILE] [--commands FILE] [--service-log FILE]
 *             [--database SOCKET] [--database-name TEXT] [--logger-pause FILE]
 *   panel_web [--port N] --read-only --database SOCKET|HOST:PORT
 *
 * With a simulated board (the demo) the page shows the two lamps and the
 * LED bar as the board's lines drive them, presses the button while the
 * pointer or the space key is down, shows the database values that drive
 * the panel with controls to change them, the helper commands the demo
 * stand-ins log and the end of the service's log.
 *
 * --read-only shows what a device's service publishes in
 * "frontPanel.info", and nothing can be changed from the page.
 *
 * The page is served on 127.0.0.1 only, and its changes are pushed as
 * server-sent events (/events) within a board sample (25 ms).  No other
 * page may frame it, and at most kMaxEventStreams event streams are open
 * at once.  Clients that send their requests slowly, or nothing, are let
 * go after kHeadDeadline and never hold one of the server's threads
 * (panel_web_gate.h).
 */
#include "panel_web_assets.h"
#include "panel_web_gate.h"
#include "panel_web_state.h"

#include <httplib.h>

#include <getopt.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace PanelWeb;
using PanelView::Environment;

namespace {

/* How long an event stream stays silent before it sends a comment, by
 * which a browser that went away is noticed. */
constexpr auto kEventKeepAlive = std::chrono::seconds(5);
constexpr size_t kServerThreads = 16;
/* A browser on this machine sends a request's head in one write, within
 * milliseconds; a connection that has not sent it in 3 s is not one, or
 * is one the browser opened ahead and reopens when it needs it. */
constexpr auto kHeadDeadline = std::chrono::seconds(3);
/* Connections waiting for their head at once, beyond which the longest
 * waiting is closed: each costs a descriptor and a few bytes, no thread. */
constexpr size_t kWaitingConnections = 128;
/* A stream whose client stopped reading fills the socket's buffers; the
 * next write then waits this long and the stream ends. */
constexpr auto kWriteTimeout = std::chrono::seconds(5);
/* Each open event stream keeps one of the server's threads: forgotten tabs
 * could otherwise take them all, and nothing else would be answered. */
constexpr size_t kMaxEventStreams = 8;
static_assert(kMaxEventStreams < kServerThreads, "a stream beyond the cap needs a free thread to be refused on");
/* Only requests that carry this header change anything: a page of
 * another origin cannot send it without asking first, and is not let. */
const char *const kControlHeader = "X-Panel-Control";

struct Options {
    int port = 8080;
    bool readOnly = false;
    std::string database = "/tmp/redis.sock";
    DemoOptions demo;
};

void Usage(FILE *to)
{
    std::fputs("usage: panel_web [--port N] [--board FILE] [--commands FILE] [--service-log FILE]\n"
               "                 [--database SOCKET] [--database-name TEXT] [--logger-pause FILE]\n"
               "       panel_web [--port N] --read-only --database SOCKET|HOST:PORT\n"
               "Serves the front panel on http://127.0.0.1:N/ (8080 by default).  The board\n"
               "file defaults to $TEV2UI_PANEL_BOARD, the command log to $TEV2UI_DEMO_LOG.\n"
               "--database-name is what the page calls the database (its path then shows\n"
               "on hovering).\n"
               "--read-only shows a device's panel as its service publishes it in the\n"
               "database (\"frontPanel.info\"), with no controls.  For a device over SSH\n"
               "give it a forwarded socket only you can open (ssh -o StreamLocalBindMask=0177\n"
               "-L DIR/device.sock:/run/redis/redis-server.sock, DIR yours alone): a\n"
               "forwarded TCP port lets every local account into the device's whole\n"
               "database.\n",
               to);
}

bool ParseOptions(int argc, char **argv, Options *options)
{
    // clang-format off
    static const option kLongOptions[] = {
        {"port", required_argument, nullptr, 'p'},         {"board", required_argument, nullptr, 'b'},
        {"commands", required_argument, nullptr, 'c'},     {"service-log", required_argument, nullptr, 'l'},
        {"database", required_argument, nullptr, 'd'},     {"redis", required_argument, nullptr, 'd'},
        {"logger-pause", required_argument, nullptr, 'L'}, {"read-only", no_argument, nullptr, 'r'},
        {"database-name", required_argument, nullptr, 'N'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // clang-format on
    options->demo.board = Environment("TEV2UI_PANEL_BOARD");
    options->demo.commands = Environment("TEV2UI_DEMO_LOG");
    for (;;) {
        int option = getopt_long(argc, argv, "h", kLongOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'p': options->port = std::atoi(optarg); break;
        case 'b': options->demo.board = optarg; break;
        case 'c': options->demo.commands = optarg; break;
        case 'l': options->demo.serviceLog = optarg; break;
        case 'd': options->database = optarg; break;
        case 'L': options->demo.loggerPause = optarg; break;
        case 'N': options->demo.databaseName = optarg; break;
        case 'r': options->readOnly = true; break;
        case 'h': Usage(stdout); std::exit(0);
        default: return false;
        }
    }
    if (optind != argc || options->port < 1 || options->port > 65535)
        return false;
    if (!ParseEndpoint(options->database, &options->demo.database)) {
        std::fprintf(stderr, "panel_web: %s is neither a socket path nor HOST:PORT\n", options->database.c_str());
        return false;
    }
    /* The demo's own server is reached through its socket (the controls
     * write to it); a device may also be reached over TCP. */
    if (!options->readOnly && options->demo.database.path.empty()) {
        std::fprintf(stderr, "panel_web: the demo's database is a socket path; HOST:PORT is for --read-only\n");
        return false;
    }
    return options->readOnly || !options->demo.board.empty();
}

const char *ContentType(const std::string &path)
{
    if (path.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (path.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (path.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

/* A page of another site that framed this one, made transparent over its
 * own, could have the panel's button pressed by a click meant for it. */
constexpr const char *kFrameAncestors = "frame-ancestors 'none'";

/* The policy without its own frame-ancestors directive, with ours. */
std::string WithFrameAncestorsNone(const std::string &policy)
{
    std::string result;
    size_t start = 0;
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string::npos)
            end = policy.size();
        std::string directive = policy.substr(start, end - start);
        const size_t first = directive.find_first_not_of(" \t");
        if (first != std::string::npos && directive.compare(first, 15, "frame-ancestors") != 0)
            result += directive.substr(first) + "; ";
        start = end + 1;
    }
    return result + kFrameAncestors;
}

/* Sent as it is, when every thread is busy, so carries what every
 * answer carries. */
std::string BusyAnswer()
{
    const std::string text = "the panel's server is busy\n";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(text.size()) +
           "\r\nRetry-After: 1\r\nConnection: close\r\nX-Frame-Options: DENY\r\n"
           "Content-Security-Policy: " +
           kFrameAncestors + "\r\n\r\n" + text;
}

void RefuseFraming(httplib::Response &response)
{
    response.headers.erase("X-Frame-Options");
    response.set_header("X-Frame-Options", "DENY");
    auto [first, last] = response.headers.equal_range("Content-Security-Policy");
    if (first == last)
        response.set_header("Content-Security-Policy", kFrameAncestors);
    for (auto header = first; header != last; ++header)
        header->second = WithFrameAncestorsNone(header->second);
}

/* One of the kMaxEventStreams places, given back when the stream's
 * response goes, however the stream ended. */
class StreamSlot {
public:
    static std::shared_ptr<StreamSlot> Take(std::atomic<size_t> *open)
    {
        size_t now = open->load();
        do {
            if (now >= kMaxEventStreams)
                return nullptr;
        } while (!open->compare_exchange_weak(now, now + 1));
        return std::shared_ptr<StreamSlot>(new StreamSlot(open));
    }
    ~StreamSlot() { open_->fetch_sub(1); }
    StreamSlot(const StreamSlot &) = delete;
    StreamSlot &operator=(const StreamSlot &) = delete;

private:
    explicit StreamSlot(std::atomic<size_t> *open) : open_(open) {}
    std::atomic<size_t> *open_;
};

/* A page reached by another name than this machine's loopback address
 * (DNS rebinding) gets nothing. */
bool HostIsLoopback(const std::string &host)
{
    const std::string name = host.substr(0, host.rfind(':'));
    return name == "127.0.0.1" || name == "localhost";
}

/* No request of the page has a body: one that came slowly would hold a
 * thread while it did. */
bool HasBody(const httplib::Request &request)
{
    const std::string length = request.get_header_value("Content-Length");
    return request.has_header("Transfer-Encoding") || length.find_first_not_of('0') != std::string::npos;
}

class PageServer {
public:
    PageServer(const Options &options, PublishedState *state, DemoMonitor *demo)
        : options_(options), state_(state), demo_(demo),
          server_(GateLimits{kServerThreads, kWaitingConnections, kHeadDeadline, kWriteTimeout, BusyAnswer()})
    {
        server_.set_pre_routing_handler([](const httplib::Request &request, httplib::Response &response) {
            if (!HostIsLoopback(request.get_header_value("Host")))
                response.status = 403;
            else if (HasBody(request))
                response.status = 413;
            else
                return httplib::Server::HandlerResponse::Unhandled;
            return httplib::Server::HandlerResponse::Handled;
        });
        /* Every answer, the refusals and the event stream included. */
        server_.set_post_routing_handler(
            [](const httplib::Request &, httplib::Response &response) { RefuseFraming(response); });
        for (const PanelWebAsset *asset = kPanelWebAssets; asset->path; asset++)
            ServeAsset(asset->path == std::string("/index.html") ? "/" : asset->path, asset);
        server_.Get("/events", [this](const httplib::Request &, httplib::Response &response) { Events(response); });
        if (demo_) {
            server_.Post("/button", [this](const httplib::Request &request, httplib::Response &response) {
                Button(request, response);
            });
            server_.Post("/control", [this](const httplib::Request &request, httplib::Response &response) {
                Control(request, response);
            });
        }
    }

    bool Bind() { return server_.bind_to_port("127.0.0.1", options_.port); }
    void Listen() { server_.Serve(); }
    void Stop() { server_.stop(); }

private:
    void ServeAsset(const std::string &path, const PanelWebAsset *asset)
    {
        server_.Get(path, [asset](const httplib::Request &, httplib::Response &response) {
            response.set_header("Cache-Control", "no-cache");
            response.set_content(reinterpret_cast<const char *>(asset->bytes), asset->size, ContentType(asset->path));
        });
    }

    /* One event per new version of the state, each the whole state: a
     * browser that reconnects has everything at once. */
    void Events(httplib::Response &response)
    {
        response.set_header("Cache-Control", "no-cache");
        std::shared_ptr<StreamSlot> slot = StreamSlot::Take(&openStreams_);
        if (!slot) {
            response.status = 503;
            response.set_header("Retry-After", "5");
            response.set_content("too many event streams open\n", "text/plain");
            return;
        }
        /* The slot lives as long as the provider, that is the response. */
        response.set_chunked_content_provider("text/event-stream", [this, slot, seen = uint64_t(0)](
                                                                       size_t, httplib::DataSink &sink) mutable {
            std::string json;
            const uint64_t version =
                state_->WaitNewer(seen, std::chrono::duration_cast<std::chrono::milliseconds>(kEventKeepAlive), &json);
            if (state_->closed())
                return false;
            const std::string event = version == seen ? std::string(": still here\n\n") : "data: " + json + "\n\n";
            seen = version;
            return sink.write(event.data(), event.size());
        });
    }

    static bool Allowed(const httplib::Request &request, httplib::Response &response)
    {
        if (request.get_header_value(kControlHeader) == "1")
            return true;
        response.status = 403;
        response.set_content("missing " + std::string(kControlHeader) + " header\n", "text/plain");
        return false;
    }

    void Button(const httplib::Request &request, httplib::Response &response)
    {
        if (!Allowed(request, response))
            return;
        const std::string state = request.get_param_value("state");
        if (state != "press" && state != "release") {
            response.status = 400;
            response.set_content("state must be press or release\n", "text/plain");
            return;
        }
        demo_->SetButton(state == "press");
        response.set_content("ok\n", "text/plain");
    }

    void Control(const httplib::Request &request, httplib::Response &response)
    {
        if (!Allowed(request, response))
            return;
        std::string error;
        if (!demo_->Control(request.get_param_value("action"), request.get_param_value("value"), &error)) {
            response.status = error == "unknown control" ? 400 : 502;
            response.set_content(error + "\n", "text/plain");
            return;
        }
        response.set_content("ok\n", "text/plain");
    }

    const Options &options_;
    PublishedState *state_;
    DemoMonitor *demo_;
    std::atomic<size_t> openStreams_{0};
    GatedServer server_;
};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage(stderr);
        return 2;
    }
    /* Every thread leaves these signals to main's sigwait, which stops
     * everything in order; a browser that went away is a failed write. */
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    PublishedState state;
    std::optional<DemoMonitor> demo;
    std::optional<DeviceMonitor> device;
    if (options.readOnly)
        device.emplace(options.demo.database, &state);
    else
        demo.emplace(options.demo, &state);
    PageServer server(options, &state, demo ? &*demo : nullptr);
    if (!server.Bind()) {
        std::fprintf(stderr, "panel_web: cannot listen on 127.0.0.1:%d: %s\n", options.port, std::strerror(errno));
        return 1;
    }
    if (demo)
        demo->Start();
    else
        device->Start();
    std::thread listener([&server] { server.Listen(); });
    std::fprintf(stderr, "panel_web: serving http://127.0.0.1:%d/ (%s %s)\n", options.port,
                 options.readOnly ? "read-only, the panel published in" : "the simulated board, database",
                 options.database.c_str());

    int signal = 0;
    sigwait(&stopSignals, &signal);
    state.Close();
    server.Stop();
    listener.join();
    if (demo)
        demo->Stop();
    else
        device->Stop();
    return 0;
}
