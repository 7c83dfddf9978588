// SPDX-License-Identifier: MIT
/*
 * TevLibrary.cpp - initialisation of the device library.
 */
#include <TevLibrary/TevLibrary.h>

#include <csignal>

int32_t TevInitialize(void)
{
    /* The Redis connection writes to a socket that the server may have
     * closed; that must be an error the connection handles, not SIGPIPE. */
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void TevResetSignalsForExec(void)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}
