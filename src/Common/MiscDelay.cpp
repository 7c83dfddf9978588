// SPDX-License-Identifier: MIT
/*
 * MiscDelay.cpp - the per-device delay factor from the serial number.
 */
#include <Common/MiscDelay.h>
#include <ObelCoreFoundation/OBHolder.hpp>

#include <cstdlib>

namespace {

/* The two characters of the serial that vary most between devices. */
constexpr OBIndex kDelayDigitsLocation = 10;
constexpr OBIndex kDelayDigitsLength = 2;
constexpr int32_t kDelayDivisor = 256;
/* A verbose line: below the default threshold, as a program's routine
 * lines are at its quiet default level; the service shows it with -v. */
constexpr int32_t kDelayLogLevel = -1;

} // namespace

double GetDelayFactorBySerial(OBStringRef serial)
{
    if (serial == nullptr)
        return 0;
    OBHolder<OBStringRef> digits(
        OBStringCreateWithSubstring(nullptr, serial, OBRangeMake(kDelayDigitsLocation, kDelayDigitsLength)));
    OBLog(kDelayLogLevel, "calculating delay from mac ... %@", digits.get());
    if (!digits)
        return 0;

    /* Two characters of up to two UTF-8 bytes each fit; wider ones fail the
     * conversion and count as no digit. */
    char buffer[5] = "";
    long value = 0;
    if (OBStringGetCString(digits.get(), buffer, sizeof buffer, kOBStringEncodingUTF8))
        value = std::strtol(buffer, nullptr, 16);
    digits.reset();

    double factor = double(value) / kDelayDivisor;
    OBLog(kDelayLogLevel, "calculated IP address offset: mac...0x%s (=%d/%d) -> %f\n", buffer, int(value),
          kDelayDivisor, factor);
    return factor;
}
