/* SPDX-License-Identifier: MIT */
/*
 * DatabaseGlob.h - the glob patterns of key listings, matched here as the
 * Redis server matches them, for listings whose pattern must not reach
 * the server.
 */
#ifndef COMMON_DATABASE_GLOB_H
#define COMMON_DATABASE_GLOB_H

#include <string_view>

/* Whether `pattern` is one the matcher reads the server's way: every "["
 * closed.  (The server would read an unclosed one up to the end.) */
bool _DatabaseGlobIsWellFormed(std::string_view pattern);

/* Whether `name` matches the well-formed `pattern`, byte for byte: "*"
 * any bytes, "?" one byte, "[...]" one byte of a set (ranges "a-z" either
 * way round, "^" first for the complement, "\" taking the next byte
 * literally; "]" right after "[" or "[^" closes an empty set), "\" before
 * any other byte that byte itself.  Steps bounded by the pattern's length
 * times the name's: one backtracking point, no recursion. */
bool _DatabaseGlobMatches(std::string_view pattern, std::string_view name);

#endif
