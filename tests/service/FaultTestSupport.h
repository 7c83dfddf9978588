/* SPDX-License-Identifier: MIT */
/*
 * FaultTestSupport.h - what the fault tests watch of the running service
 * (ServiceProcess.h) from outside: its open descriptors, its children,
 * and how long its 20 ms tick stood still.
 */
#ifndef TEST_FAULT_TEST_SUPPORT_H
#define TEST_FAULT_TEST_SUPPORT_H

#include "ServiceProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace fault {

using Clock = std::chrono::steady_clock;

/* Open file descriptors of a process (entries of /proc/<pid>/fd). */
inline int OpenDescriptorCount(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

/* Children of `parent` by state: {all, zombies}. */
inline std::pair<int, int> ChildCounts(pid_t parent)
{
    std::pair<int, int> counts{0, 0};
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return counts;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string stat = ReadWholeFile(std::string("/proc/") + entry->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        char state = stat[close + 2];
        long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid != parent)
            continue;
        counts.first++;
        if (state == 'Z')
            counts.second++;
    }
    closedir(dir);
    return counts;
}

/* The longest span, in seconds, over which the service made no panel
 * access while `during` ran (sampled every 2 ms on a thread of its own). */
inline double LongestPanelPause(const std::function<void()> &during)
{
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread sampler([&] {
        uint64_t last = ServiceProcess::panelAccesses();
        auto since = Clock::now();
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            uint64_t now = ServiceProcess::panelAccesses();
            auto at = Clock::now();
            if (now != last) {
                last = now;
                since = at;
            }
            longest = std::max(longest, std::chrono::duration<double>(at - since).count());
        }
    });
    during();
    done = true;
    sampler.join();
    return longest;
}

} // namespace fault

#endif
