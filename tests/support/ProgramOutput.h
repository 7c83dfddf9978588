/* SPDX-License-Identifier: MIT */
/*
 * ProgramOutput.h - the standard output of a command run through the
 * shell, and a text's lines, for tests that look at what a program prints.
 */
#ifndef TEST_PROGRAM_OUTPUT_H
#define TEST_PROGRAM_OUTPUT_H

#include <string>
#include <vector>

/* What `command` wrote on standard output; "failed: " and that output
 * when it did not exit with status 0. */
std::string ProgramOutput(const std::string &command);

/* The lines of `text`, without their newlines; a last line without one
 * counts too. */
std::vector<std::string> Lines(const std::string &text);

#endif
