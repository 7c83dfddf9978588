// SPDX-License-Identifier: MIT
/*
 * fleet_schedule - how many devices of a fleet start the same network
 * helper in the same second.
 *
 * Every device runs the recovery schedules on its own 1 s tick (at a
 * random phase within the second) and shifts each moment by its delay
 * factor, read from its serial number.  The tool draws random serials and
 * phases for a fleet, runs each device's interval check (the service's own
 * __ProcessInterval and GetDelayFactorBySerial) through one period of the
 * schedule, and reports the largest number of helper starts that fall into
 * one second of absolute time, with the per-device delay and without it.
 *
 *   fleet_schedule [--devices N] [--seed S]
 *   fleet_schedule --serials FILE
 *
 * --serials takes a known fleet instead: one device a line, its serial
 * and, optionally, the phase of its tick within the second (0 to 1; 0
 * when left out).
 */
#include "RecoverPrivate.h"
#include "Tev2UI.h"

#include <Common/MiscDelay.h>
#include <ObelCoreFoundation/OBHolder.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Device {
    double delayFactor;
    double phase; /* of its 1 s tick within the second */
};

/* One schedule as the supervision step runs it. */
struct ScheduleKind {
    const char *name;
    double interval;   /* seconds */
    double lead;       /* the check looks this far ahead of the clock */
    uint32_t maxDelay; /* seconds at delay factor 1 */
};

std::string RandomSerial(std::mt19937_64 &random)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string serial = "TEV2";
    for (int i = 0; i < 12; i++)
        serial += kHex[random() % 16];
    return serial;
}

Device MakeDevice(const std::string &text, double phase)
{
    OBHolder<OBStringRef> serial(OBStringCreateWithCString(nullptr, text.c_str(), kOBStringEncodingUTF8));
    return {GetDelayFactorBySerial(serial.get()), phase};
}

std::vector<Device> MakeFleet(size_t count, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> phase(0.0, 1.0);
    std::vector<Device> fleet;
    fleet.reserve(count);
    for (size_t i = 0; i < count; i++) {
        std::string serial = RandomSerial(random);
        fleet.push_back(MakeDevice(serial, phase(random)));
    }
    return fleet;
}

/* The fleet of a file of "SERIAL [PHASE]" lines; false on a line that is
 * neither. */
bool ReadFleet(const char *path, std::vector<Device> *fleet)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string serial, phaseText, extra;
        if (!(fields >> serial))
            continue; /* an empty line */
        double phase = 0;
        if (fields >> phaseText) {
            char *end = nullptr;
            phase = std::strtod(phaseText.c_str(), &end);
            if (*end != '\0' || fields >> extra)
                return false;
        }
        if (!(phase >= 0 && phase < 1))
            return false;
        fleet->push_back(MakeDevice(serial, phase));
    }
    return !in.bad();
}

/* The largest number of starts in one whole second over one period. */
size_t PeakStartsPerSecond(const std::vector<Device> &fleet, const ScheduleKind &kind, bool withDelay)
{
    /* A multiple of every interval on the absolute scale. */
    const double base = 720000000.0;
    const double period = kind.interval;
    std::map<int64_t, size_t> startsPerSecond;
    for (const Device &device : fleet) {
        __recover.__delayFactorBySerial = withDelay ? device.delayFactor : 0;
        RecoverIntervalState state = {0, 0};
        /* Half a period before the multiple to half a period after it: each
         * device's moment for this multiple falls inside. */
        for (double tick = base - period / 2 + device.phase; tick < base + period / 2; tick += 1) {
            if (__ProcessInterval(&state, tick + kind.lead, kind.interval, kind.maxDelay))
                startsPerSecond[int64_t(std::floor(tick))]++;
        }
    }
    size_t peak = 0;
    for (const auto &[second, starts] : startsPerSecond)
        peak = std::max(peak, starts);
    return peak;
}

} // namespace

int main(int argc, char **argv)
{
    size_t devices = 100000;
    uint64_t seed = 1;
    const char *serials = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--devices") == 0)
            devices = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--seed") == 0)
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--serials") == 0)
            serials = argv[i + 1];
    }
    OBInitialize();
    OBLogSetThreshold(2); /* the delay computation logs every serial at level 1 */
    std::vector<Device> fleet;
    if (serials == nullptr) {
        fleet = MakeFleet(devices, seed);
        std::printf("%zu devices, seed %llu: ", devices, (unsigned long long)seed);
    } else if (ReadFleet(serials, &fleet)) {
        std::printf("%zu devices of %s: ", fleet.size(), serials);
    } else {
        std::fprintf(stderr, "fleet_schedule: %s: not a list of \"SERIAL [PHASE]\" lines\n", serials);
        OBFinalize();
        return 1;
    }

    // clang-format off
    const ScheduleKind kinds[] = {
        {"--update-network, ipRecoveryInterval 15 min", 60.0 * kDefaultRecoverIpIntervalMinutes, kUpdateNetworkLead,
            kIpCheckMaxDelay},
        {"--update-network, PlixNet only (900 s)", kPlixNetOnlyInterval, kUpdateNetworkLead, kIpCheckMaxDelay},
        {"--recover-vpn check, hourly", kVpnCheckInterval, 0, kVpnCheckMaxDelay},
    };
    // clang-format on
    std::printf("largest number of helper starts in one second\n");
    std::printf("%-48s %12s %12s\n", "schedule", "with delay", "no delay");
    for (const ScheduleKind &kind : kinds)
        std::printf("%-48s %12zu %12zu\n", kind.name, PeakStartsPerSecond(fleet, kind, true),
                    PeakStartsPerSecond(fleet, kind, false));
    OBFinalize();
    return 0;
}
