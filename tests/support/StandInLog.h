/* SPDX-License-Identifier: MIT */
/*
 * StandInLog.h - what the helper stand-in (tests/standin) logged: one line
 * per start, "pid|argv[0]|argument|...", appended to $STANDIN_LOG.
 */
#ifndef TEST_STAND_IN_LOG_H
#define TEST_STAND_IN_LOG_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

/* One start of the stand-in: its pid, then argv[0] and the arguments. */
struct StandInRun {
    pid_t pid = 0;
    std::vector<std::string> argv;
};

/* Every start in the log at `path`, oldest first (none when it is missing). */
inline std::vector<StandInRun> ReadStandInLog(const std::string &path)
{
    std::vector<StandInRun> runs;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        StandInRun run;
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, '|');
        run.pid = pid_t(std::atol(field.c_str()));
        while (std::getline(fields, field, '|'))
            run.argv.push_back(field);
        runs.push_back(run);
    }
    return runs;
}

#endif
