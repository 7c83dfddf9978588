// SPDX-License-Identifier: MIT
/*
 * FleetSchedule.cpp - the growing retry delay in the device's own slots.
 */
#include "FleetSchedule.h"

#include <algorithm>
#include <charconv>
#include <cmath>

double FleetBackoff(unsigned failures)
{
    unsigned doublings = std::min(std::max(failures, 1u) - 1, 16u);
    return std::min(std::ldexp(1.0, int(doublings)), kFleetRetryCeiling);
}

double FleetSpreadShare(double delayFactor, int nextDigit)
{
    if (nextDigit < 0 || nextDigit > 15)
        return delayFactor;
    const double share = delayFactor + nextDigit / 16.0;
    return share - std::floor(share);
}

int FleetSerialNextDigit(std::string_view serial)
{
    constexpr size_t kNextDigit = 12;
    int value = -1;
    if (serial.size() > kNextDigit)
        std::from_chars(serial.data() + kNextDigit, serial.data() + kNextDigit + 1, value, 16);
    return value;
}

double FleetNextTry(double lastTry, unsigned failures, bool afterLoss, double share, double window)
{
    double firstSlot = share * window;
    if (failures == 0)
        return afterLoss ? firstSlot : 0.0;
    double due = lastTry + FleetBackoff(failures);
    /* The slot index is computed on the same terms for every device;
     * the small margin keeps a due time on a slot from skipping it. */
    double slots = std::ceil((due - firstSlot) / window - 1e-9);
    return firstSlot + std::max(slots, 0.0) * window;
}
