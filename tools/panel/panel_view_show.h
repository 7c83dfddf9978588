/* SPDX-License-Identifier: MIT */
/*
 * panel_view_show.h - how the panel view shows what it watches: a screen
 * redrawn in place (termios and ANSI escapes), or, in plain mode, one
 * line per change for tests and for output that is not a terminal.
 */
#ifndef PANEL_VIEW_SHOW_H
#define PANEL_VIEW_SHOW_H

#include "panel_view_watch.h"

#include <termios.h>

#include <optional>
#include <string>
#include <vector>

namespace PanelView {

/* Everything one frame shows. */
struct Snapshot {
    PanelState panel;
    double buttonHeld = 0; /* seconds, while pressed */
    const DatabaseState *database = nullptr;
    const CommandLog *commands = nullptr;
    std::vector<std::string> serviceLog; /* its last lines */
    bool serviceRunning = false;
};

/* Plain mode: prints a timestamped line for each change. */
class PlainReporter {
public:
    PlainReporter();

    void Panel(const PanelState &panel);
    void Database(const DatabaseState &database);
    void Command(const LoggedCommand &command);
    void Transfer(const std::string &phase);
    void Service(bool running);

private:
    void Print(const std::string &line);

    Clock::time_point start_;
    std::optional<PanelState> panel_;
    std::string database_;
    std::string transfer_;
    std::optional<bool> serviceRunning_;
};

/* The terminal in the view's mode: no echo, keys as they come, Ctrl-C
 * still a signal, the alternate screen; given back as it was. */
class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    ~Terminal() { Restore(); }

    bool Enter();
    void Restore();

    static void Size(int *rows, int *columns);
    static void Write(const std::string &text);

private:
    termios saved_ = {};
    bool entered_ = false;
};

struct Glyphs;

/* Draws the frame, rewriting only the rows that changed. */
class Screen {
public:
    Screen(std::string redisSocket, std::string serviceLog, pid_t servicePid);

    /* Everything is drawn afresh next time (after a resize). */
    void Invalidate() { shown_.clear(); }
    void Draw(const Snapshot &snapshot);

private:
    std::vector<std::string> Compose(const Snapshot &snapshot, int rows) const;
    std::string Lamp(int level, const char *colour) const;
    void ComposePanel(const Snapshot &snapshot, std::vector<std::string> *lines) const;
    void ComposeDatabase(const Snapshot &snapshot, std::vector<std::string> *lines) const;
    void ComposeCommands(const Snapshot &snapshot, int rows, std::vector<std::string> *lines) const;

    std::string redisSocket_;
    std::string serviceLog_;
    pid_t servicePid_;
    const Glyphs *glyphs_;
    std::vector<std::string> shown_;
};

} // namespace PanelView

#endif
