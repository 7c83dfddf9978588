// SPDX-License-Identifier: MIT
/*
 * DatabaseGlob.cpp - glob matching as the Redis server does it for KEYS.
 *
 * The server's matcher recurses at every "*"; this one keeps a single
 * backtracking point (the last "*" seen) and so never takes more steps
 * than the pattern's length times the name's.  That is enough for globs:
 * every element but "*" takes exactly one byte, so retrying from the last
 * star covers what retrying from the earlier ones would.
 */
#include "DatabaseGlob.h"

#include <utility>

namespace {

constexpr size_t kNoEnd = std::string_view::npos;

/* The index just past the "]" closing the set whose contents start at
 * `at` (after the "["), or kNoEnd when it is not closed.  The steps are
 * those of MatchesSet, so both agree on where an element ends. */
size_t SetEnd(std::string_view pattern, size_t at)
{
    if (at < pattern.size() && pattern[at] == '^')
        at++;
    while (at < pattern.size()) {
        if (pattern[at] == '\\' && at + 1 < pattern.size())
            at += 2;
        else if (pattern[at] == ']')
            return at + 1;
        else if (at + 2 < pattern.size() && pattern[at + 1] == '-')
            at += 3;
        else
            at++;
    }
    return kNoEnd;
}

/* Whether `byte` is in the set whose contents run from `at` to the
 * closing "]" at `end - 1`.  A range may end in "]" ("[a-]...]"), as the
 * server reads it. */
bool MatchesSet(std::string_view pattern, size_t at, size_t end, unsigned char byte)
{
    bool complement = pattern[at] == '^';
    if (complement)
        at++;
    bool found = false;
    while (at < end - 1) {
        auto first = static_cast<unsigned char>(pattern[at]);
        if (first == '\\' && at + 1 < pattern.size()) {
            found |= static_cast<unsigned char>(pattern[at + 1]) == byte;
            at += 2;
        } else if (at + 2 < pattern.size() && pattern[at + 1] == '-') {
            auto last = static_cast<unsigned char>(pattern[at + 2]);
            if (first > last)
                std::swap(first, last);
            found |= first <= byte && byte <= last;
            at += 3;
        } else {
            found |= first == byte;
            at++;
        }
    }
    return found != complement;
}

/* Whether the element at `at` (anything but "*") takes `byte`; `*next`
 * is where the following element starts. */
bool MatchesElement(std::string_view pattern, size_t at, unsigned char byte, size_t *next)
{
    switch (pattern[at]) {
    case '?':
        *next = at + 1;
        return true;
    case '[':
        *next = SetEnd(pattern, at + 1);
        return MatchesSet(pattern, at + 1, *next, byte);
    case '\\':
        if (at + 1 < pattern.size()) {
            *next = at + 2;
            return static_cast<unsigned char>(pattern[at + 1]) == byte;
        }
        break; /* a "\" at the end is itself */
    default: break;
    }
    *next = at + 1;
    return static_cast<unsigned char>(pattern[at]) == byte;
}

} // namespace

bool _DatabaseGlobIsWellFormed(std::string_view pattern)
{
    size_t at = 0;
    while (at < pattern.size()) {
        if (pattern[at] == '[') {
            at = SetEnd(pattern, at + 1);
            if (at == kNoEnd)
                return false;
        } else if (pattern[at] == '\\' && at + 1 < pattern.size()) {
            at += 2;
        } else {
            at++;
        }
    }
    return true;
}

bool _DatabaseGlobMatches(std::string_view pattern, std::string_view name)
{
    /* The server tries no element against an empty name: only the empty
     * pattern matches it. */
    if (name.empty())
        return pattern.empty();
    size_t p = 0, n = 0;
    size_t starPattern = kNoEnd, starName = 0; /* the one backtracking point */
    while (n < name.size()) {
        size_t next = 0;
        if (p < pattern.size() && pattern[p] == '*') {
            starPattern = ++p;
            starName = n;
        } else if (p < pattern.size() && MatchesElement(pattern, p, static_cast<unsigned char>(name[n]), &next)) {
            p = next;
            n++;
        } else if (starPattern != kNoEnd) {
            /* Let the last star take one more byte and try again from there. */
            p = starPattern;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        p++;
    return p == pattern.size();
}
