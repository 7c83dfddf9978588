// SPDX-License-Identifier: MIT
#include "ProgramOutput.h"

#include <cstdio>

std::string ProgramOutput(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "failed: cannot run " + command;
    std::string output;
    char buffer[512];
    while (size_t got = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    return pclose(pipe) == 0 ? output : "failed: " + output;
}
