// SPDX-License-Identifier: MIT
/*
 * panel_view_show.cpp - the panel view's screen and plain output.
 */
#include "panel_view_show.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace PanelView {

// Turns the state of the panel, the database and the helper commands into text, either as plain
// lines or as a full-screen drawing. In plain mode the caller hands over the current state each
// frame, and the reporter remembers what it last printed to stay silent until something differs.
// On a terminal, Draw has Compose build one string for each row, clips it to the width and writes
// out the rows that changed since the last frame. Enter must succeed before drawing, and Restore
// undoes it. Text from logs and the database passes through Printable before it is shown.
struct Glyphs {
    const char *lampOn, *lampOff, *segmentLit, *segmentDark, *rule, *note;
};

namespace {

// Each glyph here is one code point and one column wide, which the column counts in Clip and
// VisibleWidth rely on.
const Glyphs kUnicodeGlyphs = {"\u25cf", "\u25cb", "\u2588", "\u00b7", "\u2500", "\u21b3"};
const Glyphs kAsciiGlyphs = {"*", "o", "#", ".", "-", "->"};

const char *const kReset = "\x1b[0m";
const char *const kBold = "\x1b[1m";
const char *const kDim = "\x1b[2m";
const char *const kRed = "\x1b[1;31m";
const char *const kGreen = "\x1b[1;32m";
const char *const kYellow = "\x1b[1;33m";

/* Rows for the helper commands at most, whatever the terminal's height. */
constexpr int kMostCommandRows = 8;

/* Cuts a line with escape sequences to `width` columns (every printed
 * character here is one column wide). */
std::string Clip(const std::string &line, int width)
{
    std::string out;
    int columns = 0;
    for (size_t i = 0; i < line.size();) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // A sequence is taken to end at its 'm', so only colour and style sequences may be in a
        // line. They are copied without counting, even past the width, so that a later reset is
        // not lost with the text around it.
        if (c == 0x1b) {
            size_t end = line.find('m', i);
            end = end == std::string::npos ? line.size() : end + 1;
            out.append(line, i, end - i);
            i = end;
            continue;
        }
        // The lead byte gives the length of a UTF-8 character: 0xE2, which starts U+25CF, means 3
        // bytes and one column. A stray continuation byte counts as a character of its own, and
        // append stops at the end of the line if a character is cut short.
        size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (columns < width) {
            out.append(line, i, length);
            columns++;
        }
        i += length;
    }
    // The reset is added even to an empty line, so a clipped row is never an empty string and no
    // colour runs on into the next row.
    return out + kReset;
}

// Counts the bytes that start a character and skips continuation bytes (10xxxxxx), so a three-byte
// glyph adds one column. On an escape it jumps to the 'm', and the loop's own step then moves past
// it.
int VisibleWidth(const std::string &line)
{
    int columns = 0;
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == 0x1b) {
            size_t end = line.find('m', i);
            i = end == std::string::npos ? line.size() : end;
        } else if ((c & 0xC0) != 0x80) {
            columns++;
        }
    }
    return columns;
}

/* Text from outside (logs, database values) with its control characters
 * blanked, so that none of it can move the cursor or change the terminal. */
std::string Printable(const std::string &text)
{
    // Each control character becomes one space, so the length stays the same. The cast matters:
    // where char is signed, the bytes of UTF-8 text would be negative and be blanked as well.
    std::string out;
    for (char c : text)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return out;
}

std::string ValueOrDash(const std::string &value)
{
    return value.empty() ? "-" : Printable(value);
}

std::vector<std::string> LastSlice(const std::vector<std::string> &all, size_t count)
{
    // The min keeps the iterator from going before begin(): of 40 lines, a count of 7 gives the
    // last 7 and a count of 50 gives all 40.
    return std::vector<std::string>(all.end() - long(std::min(count, all.size())), all.end());
}

} // namespace

/* ---- Plain mode ---- */

PlainReporter::PlainReporter() : start_(Clock::now()) {}

void PlainReporter::Panel(const PanelState &panel)
{
    // Until a first state is stored there is nothing to compare with, so the first call prints.
    if (panel_ && *panel_ == panel)
        return;
    panel_ = panel;
    auto lamp = [](int level) { return level == 1 ? "on" : level == 0 ? "off" : "undriven"; };
    // The highest segment is written first, as on the screen: with segments 9 and 8 lit, the bar
    // reads "##........".
    std::string bar;
    for (int segment = kPanelSegmentCount - 1; segment >= 0; segment--)
        bar += (panel.litSegments >> segment) & 1 ? '#' : '.';
    Print(Format("panel lamp0=%s lamp1=%s bar=%s button=%s", lamp(panel.lamp[0]), lamp(panel.lamp[1]), bar.c_str(),
                 panel.buttonPressed ? "pressed" : "released"));
}

void PlainReporter::Database(const DatabaseState &database)
{
    std::string line;
    if (!database.reachable) {
        line = "db unreachable: " + Printable(database.error);
    } else {
        // LoggingIsActive wants somewhere to put the age, but the age stays out of the line: it
        // grows all the time and would make every read look like a change.
        double age = 0;
        line = "db reachability=" + ValueOrDash(database.reachability) +
               " vpn.enabled=" + ValueOrDash(database.vpnEnabled) + " vpn.state=" + ValueOrDash(database.vpnState) +
               " usage=" + ValueOrDash(database.usage) +
               " logging=" + (LoggingIsActive(database, &age) ? "active" : "idle") +
               " sd.present=" + ValueOrDash(database.sdPresent) + " sd.writable=" + ValueOrDash(database.sdWritable);
    }
    // The finished text is compared, not the state, so a change in a field that is not printed
    // causes no output.
    if (line != database_) {
        database_ = line;
        Print(line);
    }
}

// Prints at each call without comparing, so the caller must pass only commands that changed. An
// end time other than 0 is tested first: a finished command that also has a note is reported as
// ended.
void PlainReporter::Command(const LoggedCommand &command)
{
    const std::string what = command.pid + " " + Printable(command.command);
    if (command.ended != 0)
        Print("command end " + what + ": " + Printable(command.outcome) +
              Format(" after %.1f s", command.ended - command.started));
    else if (!command.note.empty())
        Print("command note " + what + ": " + Printable(command.note));
    else
        Print("command start " + what);
}

// Called every frame; the stored phase keeps a transfer that goes on from printing twenty lines a
// second.
void PlainReporter::Transfer(const std::string &phase)
{
    if (phase != transfer_) {
        transfer_ = phase;
        Print("transfer " + phase);
    }
}

void PlainReporter::Service(bool running)
{
    if (running != serviceRunning_) {
        serviceRunning_ = running;
        Print(running ? "service running" : "service not running");
    }
}

void PlainReporter::Print(const std::string &line)
{
    std::printf("[%8.2f] %s\n", Seconds(Clock::now() - start_).count(), line.c_str());
    // Output to a pipe or file is buffered in blocks; without the flush its reader would see the
    // lines late.
    std::fflush(stdout);
}

/* ---- The terminal ---- */

bool Terminal::Enter()
{
    if (tcgetattr(STDIN_FILENO, &saved_) != 0)
        return false;
    termios raw = saved_;
    // Without ICANON a key arrives without Enter, and without ECHO it is not typed into the
    // drawing. VMIN and VTIME at 0 make read() return at once when no key waits, which the frame
    // loop needs because it reads before it polls.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    /* Ctrl-C stays a signal (it must reach the demo script as well); a
     * stopped or core-dumping view would leave the demo behind. */
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0)
        return false;
    // Set as soon as the settings have changed, since from here on Restore has something to undo.
    entered_ = true;
    // Switches to the alternate screen, hides the cursor and clears, so the shell's own screen is
    // kept for Restore to bring back.
    Write("\x1b[?1049h\x1b[?25l\x1b[2J");
    return true;
}

void Terminal::Restore()
{
    // Makes a second call, or one without a successful Enter as in plain mode, do nothing.
    if (!entered_)
        return;
    entered_ = false;
    Write("\x1b[0m\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
}

void Terminal::Size(int *rows, int *columns)
{
    winsize size = {};
    // A terminal may report a size of 0; the fallback of 24 by 80 means callers get at least one
    // row and one column.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        *rows = size.ws_row;
        *columns = size.ws_col;
    } else {
        *rows = 24;
        *columns = 80;
    }
}

void Terminal::Write(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t count = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        // The view's signal handlers are installed without SA_RESTART, so resizing the window can
        // interrupt a write; it is then tried again from the same place.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        done += size_t(count);
    }
}

/* ---- The screen ---- */

Screen::Screen(std::string redisSocket, std::string serviceLog, pid_t servicePid)
    : redisSocket_(std::move(redisSocket)), serviceLog_(std::move(serviceLog)), servicePid_(servicePid)
{
    // This reads the locale that main sets with setlocale before it creates the view; a Screen
    // made earlier would see the plain C locale.
    const char *codeset = nl_langinfo(CODESET);
    glyphs_ = codeset && std::strcmp(codeset, "UTF-8") == 0 ? &kUnicodeGlyphs : &kAsciiGlyphs;
}

void Screen::Draw(const Snapshot &snapshot)
{
    int rows, columns;
    Terminal::Size(&rows, &columns);
    std::vector<std::string> lines = Compose(snapshot, rows);
    std::string out;
    // A new height clears the terminal and fills shown_ with a lone NUL, which no clipped line
    // equals, so every row is drawn again.
    if (shown_.size() != size_t(rows)) {
        out += "\x1b[2J";
        shown_.assign(size_t(rows), std::string(1, '\0'));
    }
    for (int row = 0; row < rows; row++) {
        std::string line = Clip(row < int(lines.size()) ? lines[size_t(row)] : "", columns);
        if (line == shown_[size_t(row)])
            continue;
        // Terminal rows count from 1. The final erase removes what a longer earlier line left to
        // the right.
        out += Format("\x1b[%d;1H", row + 1) + line + "\x1b[K";
        shown_[size_t(row)] = line;
    }
    if (!out.empty())
        Terminal::Write(out);
}

/* The panel and the database values always; what rows are left go to the
 * helper commands and the end of the service's log; the key line stays
 * at the bottom. */
std::vector<std::string> Screen::Compose(const Snapshot &snapshot, int rows) const
{
    std::vector<std::string> lines;
    std::string service;
    if (servicePid_ > 0)
        service = snapshot.serviceRunning ? Format("service running (pid %d)", int(servicePid_))
                                          : Format("%sservice NOT running%s", kRed, kReset);
    const std::string title = Format(" %sTev2UI on a simulated front panel%s", kBold, kReset);
    // Pads the service state to end at column 79: a 34-column title and the 19 columns of "service
    // NOT running" leave 26 spaces. The minimum of 1 also keeps a negative number from becoming a
    // huge size_t.
    lines.push_back(title + std::string(size_t(std::max(1, 79 - VisibleWidth(title) - VisibleWidth(service))), ' ') +
                    service);
    std::string rule = " ";
    for (int i = 0; i < 78; i++)
        rule += glyphs_->rule;
    lines.push_back(rule);
    ComposePanel(snapshot, &lines);
    lines.push_back("");
    ComposeDatabase(snapshot, &lines);
    lines.push_back("");

    // The 1 is the key line. With 24 rows, 12 lines are already filled, so 11 are left and the
    // commands get 11 / 2 - 1 = 4 rows below their heading.
    const int left = rows - int(lines.size()) - 1;
    ComposeCommands(snapshot, std::clamp(left / 2 - 1, 1, kMostCommandRows), &lines);
    // The 3 are the blank line, the log's heading and the key line. If the commands filled their 4
    // rows of 24, 17 lines are used and 4 remain for the log.
    const int logRows = rows - int(lines.size()) - 3;
    if (!serviceLog_.empty() && logRows > 0) {
        lines.push_back("");
        lines.push_back(Format(" %sService log%s %s(%s)%s", kBold, kReset, kDim, serviceLog_.c_str(), kReset));
        for (const std::string &entry : LastSlice(snapshot.serviceLog, size_t(logRows)))
            lines.push_back("  " + Printable(ShortLogLine(entry)));
    }
    // Cuts what does not fit, or adds blank lines, so that the key line lands on the last row.
    lines.resize(size_t(std::max(rows - 1, 0)));
    lines.push_back(Format(" %s[space]%s press/release the button (toggle)   %s[q]%s or %sCtrl-C%s quit", kBold, kReset,
                           kBold, kReset, kBold, kReset));
    return lines;
}

std::string Screen::Lamp(int level, const char *colour) const
{
    // Any level other than 1 is drawn as off, an undriven lamp too. Both texts are six columns
    // wide, so the descriptions beside them stay aligned.
    if (level == 1)
        return Format("%s%s%s  ON ", colour, glyphs_->lampOn, kReset);
    return Format("%s%s  off%s", kDim, glyphs_->lampOff, kReset);
}

void Screen::ComposePanel(const Snapshot &snapshot, std::vector<std::string> *lines) const
{
    const PanelState &panel = snapshot.panel;
    lines->push_back("  Lamp 0   " + Lamp(panel.lamp[0], kRed) +
                     Format("   %ssteady: network unreachable; blinking: SD-card transfer%s", kDim, kReset));
    lines->push_back("  Lamp 1   " + Lamp(panel.lamp[1], kGreen) +
                     Format("   %ssteady: online; blinking: VPN enabled, not connected%s", kDim, kReset));
    std::string bar = "[";
    int lit = 0;
    /* Segment 9 comes first: the bar fills from there. */
    for (int segment = kPanelSegmentCount - 1; segment >= 0; segment--) {
        bool on = (panel.litSegments >> segment) & 1;
        lit += on;
        // Segments 1 and 0 are the last to fill, and are yellow to mark a nearly full bar.
        bar += on ? Format("%s%s%s", segment <= 1 ? kYellow : kGreen, glyphs_->segmentLit, kReset)
                  : Format("%s%s%s", kDim, glyphs_->segmentDark, kReset);
    }
    lines->push_back("  LED bar  " + bar + "]" +
                     Format(" %2d lit  %sstorage usage; the edge blinks while logging%s", lit, kDim, kReset));
    std::string button;
    if (panel.buttonPressed) {
        // Whole seconds, rounded down, so the hint does not change early: 4.9 s still says to
        // hold, 5 s offers the erase and 10 s the reset.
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

void Screen::ComposeDatabase(const Snapshot &snapshot, std::vector<std::string> *lines) const
{
    const DatabaseState &database = *snapshot.database;
    if (!database.reachable) {
        lines->push_back(
            Format(" %sDatabase%s %s: %snot reachable%s (", kBold, kReset, redisSocket_.c_str(), kRed, kReset) +
            Printable(database.error) + ")");
        // Three blank lines bring this branch to the same four rows as the other, so the rows
        // below do not jump when the database comes or goes.
        lines->insert(lines->end(), 3, "");
        return;
    }
    lines->push_back(Format(" %sDatabase%s %s  %sdevice ", kBold, kReset, redisSocket_.c_str(), kDim) +
                     ValueOrDash(database.serial) + kReset);
    lines->push_back(Format("  network  reachability %-8s VPN enabled %-6s VPN state ",
                            ValueOrDash(database.reachability).c_str(), ValueOrDash(database.vpnEnabled).c_str()) +
                     ValueOrDash(database.vpnState));
    double age = 0;
    const bool active = LoggingIsActive(database, &age);
    // With no packet access recorded there is no age to show, so that case is tested first.
    const std::string access = database.lastPacketAccess.empty() ? "none"
                               : active                          ? Format("%.1f s ago (logging)", age)
                                                                 : Format("%.0f s ago (idle)", age);
    lines->push_back(
        Format("  logger   %-24s last packet access ", ("usage " + ValueOrDash(database.usage) + " %").c_str()) +
        access);
    lines->push_back(Format("  SD card  present %-6s writable %-6s transfer %s",
                            ValueOrDash(database.sdPresent).c_str(), ValueOrDash(database.sdWritable).c_str(),
                            snapshot.commands->TransferPhase().c_str()));
}

/* Newest last; a command that still runs gets a second row with what it
 * is doing. */
void Screen::ComposeCommands(const Snapshot &snapshot, int rows, std::vector<std::string> *lines) const
{
    lines->push_back(Format(" %sHelper commands%s %s(newest last)%s", kBold, kReset, kDim, kReset));
    const auto &commands = snapshot.commands->commands();
    if (commands.empty()) {
        lines->push_back(Format("  %snone started yet%s", kDim, kReset));
        return;
    }
    const double now = UnixNow();
    std::vector<std::string> shown;
    // Walks back from the newest command and inserts at the front, so the oldest are the ones left
    // out when the rows run out.
    for (auto command = commands.rbegin(); command != commands.rend() && int(shown.size()) < rows; ++command) {
        std::string state;
        if (command->ended == 0)
            state = Format("%srunning %.0f s%s", kYellow, now - command->started, kReset);
        else
            state = (command->succeeded() ? kGreen : kRed) + Printable(command->outcome) + kReset +
                    Format(", %.1f s", command->ended - command->started);
        // The note goes in only if its command's row fits too: with 4 rows and 3 used, 3 + 2 is
        // more than 4 and the note is dropped. It is inserted first because the command's row,
        // inserted after it, then stands above it.
        if (command->ended == 0 && !command->note.empty() && int(shown.size()) + 2 <= rows)
            shown.insert(shown.begin(),
                         std::string("            ") + glyphs_->note + " " + kDim + Printable(command->note) + kReset);
        shown.insert(shown.begin(),
                     Format("  %s %-43s ", ClockTime(command->started).c_str(), Printable(command->command).c_str()) +
                         state);
    }
    lines->insert(lines->end(), shown.begin(), shown.end());
}

} // namespace PanelView
