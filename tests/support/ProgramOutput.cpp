// SPDX-License-Identifier: MIT
#include "ProgramOutput.h"

#include <cstdio>
#include <sstream>

// Collects a shell command's standard output in 512-byte reads until end of file, then judges it
// by the exit status; a separate helper splits text at newlines, giving no lines for empty text.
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

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
