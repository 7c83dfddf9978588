// SPDX-License-Identifier: MIT
/*
 * Vpn.cpp - the VPN status poll: the VPN state every fifth 2 s tick, the
 * lazy VPN reconfiguration every 150th.
 */
#include "VpnPrivate.h"

#include "Configuration.h"
#include "Events.h"
#include "HelperCommand.h"

#include <ObelCoreFoundation/OBHolder.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

VpnState __vpn;

void _VpnResetState(void)
{
    __vpn = VpnState{};
}

bool VpnIsConnected(void)
{
    return __vpn.__isConnected;
}

namespace {

const int32_t kVpnStateTicks = 5;         /* 10 s */
const int32_t kVpnReconfigureTicks = 150; /* 300 s */

struct LazyChild {
    const char *const *argv;
    const sigset_t *mask;                      /* the service's, before the wait */
    const struct sigaction *interrupt, *quit; /* the service's */
};

/* The child's part: the service's signal state back, output to
 * /dev/null, as the shell's redirection had it. */
int ExecQuietly(const HelperCommand *command, const void *context)
{
    const auto *child = static_cast<const LazyChild *>(context);
    sigaction(SIGINT, child->interrupt, nullptr);
    sigaction(SIGQUIT, child->quit, nullptr);
    sigprocmask(SIG_SETMASK, child->mask, nullptr);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || dup2(quiet, STDOUT_FILENO) < 0 || dup2(quiet, STDERR_FILENO) < 0)
        return -1;
    return HelperCommandExec(command, child->argv);
}

/* Runs the helper and waits, as system() did before: the run loop stands
 * still meanwhile, SIGINT and SIGQUIT are ignored and SIGCHLD is held
 * back, so that the SIGCHLD handling cannot reap this child first.  No
 * shell: the path is the checked one, and no text of it is interpreted. */
void LazyReconfigureVpn(void)
{
    HelperCommand command = {};
    char reason[kHelperCommandReasonSize];
    if (!HelperCommandFind(&command, nullptr, OBSTR("TevSudo"), reason)) {
        OBLog(ConfigurationGetLogLevel(), "the lazy VPN reconfiguration cannot run TevSudo: %s", reason);
        return;
    }
    const char *const argv[] = {"TevSudo", "--lazy-reconfigure-vpn", nullptr};
    struct sigaction ignore = {}, interrupt = {}, quit = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigset_t childSignal, saved;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, &saved);
    sigaction(SIGINT, &ignore, &interrupt);
    sigaction(SIGQUIT, &ignore, &quit);
    const LazyChild child = {argv, &saved, &interrupt, &quit};
    pid_t pid = HelperCommandStartWith(&command, ExecQuietly, &child);
    if (pid > 0) {
        EventsHelperStarted("--lazy-reconfigure-vpn", -1);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EventsHelperEnded("--lazy-reconfigure-vpn", status);
    }
    /* A failing or missing helper changes nothing. */
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGQUIT, &quit, nullptr);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

bool ReadVpnConnected(void)
{
    OBHolder<OBStringRef> state(
        DatabaseCopyStringValue(ConfigurationGetDatabase(), OBSTR("vpn.state"), OBSTR("state")));
    return state && OBStringCompare(state.get(), OBSTR("CONNECTED"), 0) == kOBCompareEqualTo;
}

} // namespace

void VpnPoll(void)
{
    __vpn.counter++;
    if (__vpn.counter % kVpnStateTicks == 0) {
        if (__vpn.counter % kVpnReconfigureTicks == 0)
            LazyReconfigureVpn();
        __vpn.__isConnected = ReadVpnConnected();
    }
}
