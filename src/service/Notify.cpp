// SPDX-License-Identifier: MIT
/*
 * Notify.cpp - systemd's notify protocol, as far as the service speaks
 * it: a datagram of "NAME=value" lines to the socket in "NOTIFY_SOCKET".
 *
 * The protocol is small and stable, so the service speaks it itself
 * rather than carrying a library for it.  Every message goes out with
 * sendto on a socket made once: the address is looked up at each send,
 * so a manager that re-executes itself and binds its socket anew still
 * hears the next message.
 */
#include "NotifyPrivate.h"

#include "Button.h"
#include "Configuration.h"

#include <ObelCoreFoundation/OBTest.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

NotifyState __notify;

void _NotifyResetState(void)
{
    if (__notify.fd >= 0)
        close(__notify.fd);
    __notify = NotifyState{};
}

namespace {

constexpr double kNotifyWatchdogSlack = 0.05; /* seconds */

const char *LampMeaning(int lamp, StatusLine line)
{
    /* The status rules give each lamp's level one meaning. */
    switch (line) {
    case kStatusLineOn: return lamp == 0 ? "on (network unreachable)" : "on (online)";
    case kStatusLineBlinking: return lamp == 0 ? "blinking (SD-card transfer)" : "blinking (VPN enabled, not connected)";
    case kStatusLineOff: break;
    }
    return "off";
}

/* Parses a whole decimal number; false for anything else. */
bool ParseUnsigned(const char *text, unsigned long long *value)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

/* The socket's address from "NOTIFY_SOCKET"; false when it names none
 * this service can reach (empty, too long, not a path or '@' name). */
bool ReadAddress(const char *name, sockaddr_un *address, socklen_t *length)
{
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return false;
    size_t nameLength = std::strlen(name);
    if (nameLength < 2 || nameLength >= sizeof address->sun_path)
        return false;
    *address = {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, name, nameLength);
    /* An abstract name starts with a NUL and has no NUL at its end. */
    if (name[0] == '@') {
        address->sun_path[0] = '\0';
        *length = socklen_t(offsetof(sockaddr_un, sun_path) + nameLength);
    } else {
        *length = socklen_t(offsetof(sockaddr_un, sun_path) + nameLength + 1);
    }
    return true;
}

/* The watchdog's half interval in seconds, 0 for no watchdog. */
double ReadWatchdogHalfInterval(void)
{
    unsigned long long microseconds = 0, pid = 0;
    if (!ParseUnsigned(std::getenv("WATCHDOG_USEC"), &microseconds) || microseconds == 0)
        return 0;
    const char *pidText = std::getenv("WATCHDOG_PID");
    if (pidText != nullptr && (!ParseUnsigned(pidText, &pid) || pid != static_cast<unsigned long long>(getpid())))
        return 0;
    return double(microseconds) / 2e6;
}

/* Sends the lines as one datagram; true when the socket took it. */
bool Send(const char *message, size_t length)
{
    ssize_t sent = sendto(__notify.fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&__notify.address), __notify.addressLength);
    if (sent == ssize_t(length)) {
        __notify.failing = false;
        return true;
    }
    if (!__notify.failing)
        OBLog(ConfigurationGetLogLevel(), "the service manager's socket did not take a message: %s\n",
              sent < 0 ? std::strerror(errno) : "cut short");
    __notify.failing = true;
    return false;
}

/* Appends "NAME=value\n" when it fits; false when not. */
bool Append(char *message, size_t size, size_t *length, const char *line)
{
    int written = std::snprintf(message + *length, size - *length, "%s\n", line);
    if (written < 0 || size_t(written) >= size - *length)
        return false;
    *length += size_t(written);
    return true;
}

} // namespace

size_t NotifyFormatStatus(const FrontPanelView &view, int32_t usage, char *text, size_t size)
{
    char bar[64];
    switch (view.bar.mode) {
    case kButtonLEDBarUsage:
        if (usage >= 0)
            std::snprintf(bar, sizeof bar, "bar %d %%%s", int(usage), view.bar.edge ? " (logging)" : "");
        else
            std::snprintf(bar, sizeof bar, "bar %d of 10 lit", int(view.bar.lit));
        break;
    case kButtonLEDBarEraseWarning: std::snprintf(bar, sizeof bar, "bar blinking (release erases the data)"); break;
    case kButtonLEDBarResetWarning:
        std::snprintf(bar, sizeof bar, "bar lit (release resets to factory defaults)");
        break;
    case kButtonLEDBarDark: std::snprintf(bar, sizeof bar, "bar dark"); break;
    }
    int length = std::snprintf(text, size, "lamp 0 %s, lamp 1 %s, %s%s", LampMeaning(0, view.lines.line0),
                               LampMeaning(1, view.lines.line1), bar,
                               view.panelAnswered ? "" : ", panel not answering");
    return length < 0 ? 0 : size_t(length);
}

size_t NotifyFormatServiceStatus(const FrontPanelView &view, int32_t usage, bool databaseAnswers, char *text,
                                 size_t size)
{
    if (databaseAnswers)
        return NotifyFormatStatus(view, usage, text, size);
    int length =
        std::snprintf(text, size, "database not answering%s", view.panelAnswered ? "" : ", panel not answering");
    return length < 0 ? 0 : size_t(length);
}

void NotifyInitialize(void)
{
    _NotifyResetState();
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name != nullptr && ReadAddress(name, &__notify.address, &__notify.addressLength)) {
        __notify.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (__notify.fd < 0)
            OBLog(ConfigurationGetLogLevel(), "no socket for the service manager: %s\n", std::strerror(errno));
        else
            __notify.watchdogHalfInterval = ReadWatchdogHalfInterval();
    } else if (name != nullptr && name[0] != '\0') {
        OBLog(ConfigurationGetLogLevel(), "NOTIFY_SOCKET=%s names no Unix socket; the service manager is not told\n",
              name);
    }
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

void NotifyFinalize(void)
{
    _NotifyResetState();
}

void NotifyTick(void)
{
    if (__notify.fd < 0)
        return;
    char message[sizeof __notify.status + 64];
    size_t length = 0;
    if (!__notify.readySent)
        Append(message, sizeof message, &length, "READY=1");

    /* The line is made only when the panel's state changed. */
    const FrontPanelView view = FrontPanelCurrentView();
    const int32_t usage = ButtonGetUsageShown();
    const bool databaseAnswers = ConfigurationDatabaseAnswers();
    char status[sizeof __notify.status] = "";
    bool statusDue = false;
    if (!__notify.statusKnown || !(view == __notify.statusView) || usage != __notify.statusUsage ||
        databaseAnswers != __notify.statusDatabaseAnswers) {
        NotifyFormatServiceStatus(view, usage, databaseAnswers, status, sizeof status);
        statusDue = std::strcmp(status, __notify.status) != 0;
        if (statusDue) {
            char line[sizeof status + 8];
            std::snprintf(line, sizeof line, "STATUS=%s", status);
            Append(message, sizeof message, &length, line);
        }
    }

    /* A tick that runs a little late makes the next one look early by as
     * much: the slack keeps such a pair from costing a whole tick. */
    const double now = OBClockGetMonotonicTime();
    const bool watchdogDue = __notify.watchdogHalfInterval > 0 &&
                             (!__notify.watchdogSent ||
                              now - __notify.lastWatchdog >= __notify.watchdogHalfInterval - kNotifyWatchdogSlack);
    if (watchdogDue)
        Append(message, sizeof message, &length, "WATCHDOG=1");

    /* What did not go out is said again at the next tick. */
    if (length > 0 && !Send(message, length))
        return;
    __notify.readySent = true;
    if (statusDue)
        std::memcpy(__notify.status, status, sizeof status);
    __notify.statusKnown = true;
    __notify.statusView = view;
    __notify.statusUsage = usage;
    __notify.statusDatabaseAnswers = databaseAnswers;
    if (watchdogDue) {
        __notify.watchdogSent = true;
        __notify.lastWatchdog = now;
    }
}

void NotifyStopping(void)
{
    if (__notify.fd < 0)
        return;
    static const char kStopping[] = "STOPPING=1\n";
    Send(kStopping, sizeof kStopping - 1);
}
