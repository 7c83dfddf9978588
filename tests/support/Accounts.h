/* SPDX-License-Identifier: MIT */
/*
 * Accounts.h - whether a test can act as another account.
 *
 * Tests that plant a file or start a server as another account (uid 65534,
 * the "redis" account) need that uid to exist where they run.  In a user
 * namespace that maps root alone (the device build's tests run in one, to
 * register the emulator), every other uid is unmapped: chown and setuid to
 * it fail.  Such a test then skips, saying why; it runs wherever the
 * suite runs as the machine's root.
 */
#ifndef TEST_SUPPORT_ACCOUNTS_H
#define TEST_SUPPORT_ACCOUNTS_H

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

/* Whether `uid` is mapped in this process's user namespace. */
inline bool AccountIsMapped(uid_t uid)
{
    std::ifstream map("/proc/self/uid_map");
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream fields(line);
        unsigned long inside = 0, outside = 0, count = 0;
        if (fields >> inside >> outside >> count && uid >= inside && uid - inside < count)
            return true;
    }
    return false;
}

/* Skips the calling test when `uid` cannot be used here. */
#define TEV_SKIP_UNLESS_ACCOUNT_MAPPED(uid)                                                                     \
    do {                                                                                                       \
        if (!AccountIsMapped(uid))                                                                             \
            GTEST_SKIP() << "uid " << (uid) << " is not mapped in this user namespace (only root is): the test " \
                            "needs another account";                                                           \
    } while (0)

#endif
