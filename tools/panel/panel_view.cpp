// SPDX-License-Identifier: MIT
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
#include "panel_view_show.h"
#include "panel_view_watch.h"

#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace PanelView;

namespace {

constexpr auto kFrameInterval = std::chrono::milliseconds(50);
constexpr auto kServiceLogInterval = std::chrono::milliseconds(500);
constexpr size_t kServiceLogLines = 40;

/* ---- Options ---- */

struct Options {
    std::string board;
    std::string commands;
    std::string serviceLog;
    std::string redisSocket = "/tmp/redis.sock";
    pid_t servicePid = 0;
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

bool ParseOptions(int argc, char **argv, Options *options)
{
    // clang-format off
    static const option kLongOptions[] = {
        {"board", required_argument, nullptr, 'b'},   {"commands", required_argument, nullptr, 'c'},
        {"service-log", required_argument, nullptr, 'l'}, {"service-pid", required_argument, nullptr, 'p'},
        {"redis", required_argument, nullptr, 'r'},   {"plain", no_argument, nullptr, 'P'},
        {"seconds", required_argument, nullptr, 's'}, {"button", required_argument, nullptr, 'B'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    // clang-format on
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
    if (optind != argc || options->board.empty())
        return false;
    return options->button.empty() || options->button == "press" || options->button == "release";
}

/* ---- Signals ---- */

volatile sig_atomic_t __viewStop = 0;
volatile sig_atomic_t __viewResized = 0;

void HandleStop(int)
{
    __viewStop = 1;
}
void HandleResize(int)
{
    __viewResized = 1;
}

void InstallSignalHandlers()
{
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = HandleStop; /* no SA_RESTART: poll() wakes up */
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    action.sa_handler = HandleResize;
    sigaction(SIGWINCH, &action, nullptr);
}

bool ServiceIsRunning(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

/* ---- Running ---- */

int PressButton(const Options &options)
{
    if (!PanelSimulatorAttachFile(options.board.c_str())) {
        std::fprintf(stderr, "panel_view: cannot open the board %s: %s\n", options.board.c_str(), std::strerror(errno));
        return 1;
    }
    PanelSimulatorSetButtonPressed(options.button == "press");
    PanelSimulatorDetachFile();
    return 0;
}

class View {
public:
    explicit View(const Options &options)
        : options_(options), database_(options.redisSocket), commands_(options.commands),
          screen_(options.redisSocket, options.serviceLog, options.servicePid)
    {}

    int Run()
    {
        if (!PanelSimulatorAttachFile(options_.board.c_str())) {
            std::fprintf(stderr, "panel_view: cannot open the board %s: %s\n", options_.board.c_str(),
                         std::strerror(errno));
            return 1;
        }
        InstallSignalHandlers();
        const bool plain = options_.plain || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO);
        if (!plain && !terminal_.Enter())
            return 1;
        const auto deadline = Clock::now() + Seconds(options_.seconds);
        bool quit = false;
        while (!__viewStop && !quit) {
            const auto now = Clock::now();
            if (options_.seconds > 0 && now >= deadline)
                break;
            if (!plain)
                quit = ReadKeys();
            Frame(plain, now);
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
        ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
        for (ssize_t i = 0; i < count; i++) {
            if (keys[i] == ' ')
                ToggleButton();
            else if (keys[i] == 'q' || keys[i] == 'Q')
                return true;
        }
        return false;
    }

    void ToggleButton() { PanelSimulatorSetButtonPressed(!ReadPanel().buttonPressed); }

    void Frame(bool plain, Clock::time_point now)
    {
        Snapshot snapshot;
        snapshot.panel = ReadPanel();
        if (snapshot.panel.buttonPressed && !pressedSince_)
            pressedSince_ = now;
        else if (!snapshot.panel.buttonPressed)
            pressedSince_.reset();
        if (pressedSince_)
            snapshot.buttonHeld = Seconds(now - *pressedSince_).count();
        const bool databaseRead = database_.Poll(now);
        std::vector<LoggedCommand> changed;
        commands_.Poll(&changed);
        snapshot.database = &database_.state();
        snapshot.commands = &commands_;
        snapshot.serviceRunning = ServiceIsRunning(options_.servicePid);

        if (plain) {
            if (options_.servicePid)
                plain_.Service(snapshot.serviceRunning);
            plain_.Panel(snapshot.panel);
            if (databaseRead)
                plain_.Database(database_.state());
            for (const LoggedCommand &command : changed)
                plain_.Command(command);
            plain_.Transfer(commands_.TransferPhase());
            return;
        }
        if (!options_.serviceLog.empty() && now >= nextServiceLog_) {
            serviceLog_ = LastLines(options_.serviceLog, kServiceLogLines);
            nextServiceLog_ = now + kServiceLogInterval;
        }
        snapshot.serviceLog = serviceLog_;
        if (__viewResized) {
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
    std::optional<Clock::time_point> pressedSince_;
    std::vector<std::string> serviceLog_;
    Clock::time_point nextServiceLog_{};
};

} // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C"); /* the database's numbers have a '.' */
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage(stderr);
        return 2;
    }
    if (!options.button.empty())
        return PressButton(options);
    View view(options);
    return view.Run();
}
