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
 * page may frame it, and at most eight event streams are open at once.
 * Clients that send their requests slowly, or nothing, are let go after
 * 3 s and never hold one of the server's threads (page_server.h,
 * panel_web_gate.h).
 */
#include "panel_web_assets.h"
#include "page_server.h"
#include "panel_web_state.h"

#include <httplib.h>

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

using namespace PanelWeb;
using PanelView::Environment;

namespace {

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
        case 'p': if (!ParsePort(optarg, &options->port)) return false; break;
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
    if (optind != argc)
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

class PageServer {
public:
    PageServer(const Options &options, PublishedState *state, DemoMonitor *demo)
        : options_(options), state_(state), demo_(demo), server_(PageServerLimits{"the panel's server is busy\n"})
    {
        server_.ServeAssets(kPanelWebAssets);
        server_.ServeEvents("/events", [this] { return EventSource(); });
        if (demo_) {
            server_.routes().Post("/button", [this](const httplib::Request &request, httplib::Response &response) {
                Button(request, response);
            });
            server_.routes().Post("/control", [this](const httplib::Request &request, httplib::Response &response) {
                Control(request, response);
            });
        }
    }

    bool Bind() { return server_.Bind(options_.port); }
    void ServeUntilStopped(const sigset_t &stopSignals, const std::function<void()> &closeSources)
    {
        server_.ServeUntilStopped(stopSignals, closeSources);
    }

private:
    /* One event per new version of the state, each the whole state: a
     * browser that reconnects has everything at once. */
    NextEvent EventSource()
    {
        return [this, seen = uint64_t(0)](std::chrono::milliseconds timeout, std::string *event) mutable {
            std::string json;
            const uint64_t version = state_->WaitNewer(seen, timeout, &json);
            if (state_->closed())
                return false;
            if (version != seen)
                *event = std::move(json);
            seen = version;
            return true;
        };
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
    LocalPageServer server_;
};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage(stderr);
        return 2;
    }
    /* Every thread leaves the stop signals to main, which stops
     * everything in order. */
    const sigset_t stopSignals = PanelWeb::BlockStopSignals();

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
    std::fprintf(stderr, "panel_web: serving http://127.0.0.1:%d/ (%s %s)\n", options.port,
                 options.readOnly ? "read-only, the panel published in" : "the simulated board, database",
                 options.database.c_str());

    server.ServeUntilStopped(stopSignals, [&state] { state.Close(); });
    if (demo)
        demo->Stop();
    else
        device->Stop();
    return 0;
}
