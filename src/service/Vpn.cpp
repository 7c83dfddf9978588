/*
 * Vpn.cpp - the VPN status poll: the VPN state every fifth 2 s tick, the
 * lazy VPN reconfiguration every 150th.
 */
#include "Vpn.h"

#include "Frame.h"

#include <ObelCoreFoundation/OBHolder.hpp>

#include <csignal>
#include <cstdlib>

bool __isConnected = false;
int32_t counter = 1;

void _VpnResetState(void)
{
    __isConnected = false;
    counter = 1;
}

namespace {

const int32_t kVpnStateTicks = 5;         /* 10 s */
const int32_t kVpnReconfigureTicks = 150; /* 300 s */

/* system() with SIGPIPE at its default action for the time of the call:
 * the shell and what it starts inherit the disposition, and an ignored
 * SIGPIPE would stay ignored in them.  Nothing of the service writes to a
 * socket while system() waits, so the service does not need it ignored
 * meanwhile. */
int RunShellCommand(const char *commandLine)
{
    struct sigaction defaultAction = {}, saved = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(SIGPIPE, &defaultAction, &saved);
    int result = std::system(commandLine);
    sigaction(SIGPIPE, &saved, nullptr);
    return result;
}

/* Runs through the shell and waits: the run loop stands still meanwhile. */
void LazyReconfigureVpn(void)
{
    int result = RunShellCommand("TevSudo --lazy-reconfigure-vpn > /dev/null 2>&1");
    (void)result; /* a failing or missing helper changes nothing */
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
    counter++;
    if (counter % kVpnStateTicks == 0) {
        if (counter % kVpnReconfigureTicks == 0)
            LazyReconfigureVpn();
        __isConnected = ReadVpnConnected();
    }
}
