// SPDX-License-Identifier: MIT
/*
 * Events.cpp - the service's events as the fleet sees them.
 */
#include "Events.h"

#include "Configuration.h"

#include <Common/Event.h>

#include <cstring>
#include <iterator>

namespace {

double UnixTimeNow()
{
    return double(OBAbsoluteTimeGetCurrent()) + kOBAbsoluteTimeIntervalSince1970;
}

// Best effort: without a database object the event is dropped silently, and a failed append is
// only logged, so callers carry on either way. The time is taken here, at the call.
void Append(const char *name, const EventField *fields, int32_t count)
{
    if (ConfigurationGetDatabase() == nullptr)
        return;
    if (!EventAppend(ConfigurationGetDatabase(), UnixTimeNow(), name, fields, count, nullptr))
        OBLog(ConfigurationGetLogLevel(), "the event %s could not be written", name);
}

/* The helper's name as the fleet knows it: the option without dashes. */
const char *HelperName(const char *option)
{
    // Only leading dashes go: "--recover-ip" becomes "recover-ip". The result points into the
    // caller's text and lives no longer than it.
    while (*option == '-')
        ++option;
    return option;
}

const char *Outcome(int status)
{
    // Takes the wait status whole, so a non-zero exit code and death by a signal both count as
    // failed.
    return status == 0 ? "succeeded" : "failed";
}

} // namespace

void EventsServiceStarted(void)
{
    Append("service-start", nullptr, 0);
}

void EventsServiceStopping(void)
{
    Append("service-stop", nullptr, 0);
}

void EventsButtonAction(bool reset, int32_t heldSeconds)
{
    // A numeric field leaves its text NULL; text fields such as "outcome" carry 0 as their number.
    const EventField held[] = {{"held", nullptr, double(heldSeconds)}};
    Append(reset ? "factory-reset" : "erase", held, 1);
}

void EventsTransferStarted(void)
{
    Append("transfer-start", nullptr, 0);
}

void EventsTransferEnded(int status)
{
    const EventField outcome[] = {{"outcome", Outcome(status), 0}};
    Append("transfer-end", outcome, 1);
}

void EventsHelperStarted(const char *option, int32_t tries)
{
    const EventField fields[] = {{"helper", HelperName(option), 0}, {"tries", nullptr, double(tries)}};
    // Both fields are always filled in, but the count cuts off the second for -1. Zero tries is
    // still sent as a number.
    Append("helper-start", fields, tries >= 0 ? 2 : 1);
}

void EventsHelperEnded(const char *option, int status)
{
    const EventField fields[] = {{"helper", HelperName(option), 0}, {"outcome", Outcome(status), 0}};
    Append("helper-end", fields, int32_t(std::size(fields)));
}
