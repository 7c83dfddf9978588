// SPDX-License-Identifier: MIT
/*
 * Floor.cpp - the least a program can do to keep the front panel and the
 * device state up to date the way Tev2UI does, written with no object
 * library: the cost floor the service is measured against
 * (bench/steady-state.sh).
 *
 * Per second of service time it does what the service's timers do in
 * their steady state (no button held, no card, no helper due):
 *
 *   every 20 ms  the indicator status and one panel access through the
 *                same seam as the service's panel code (open /dev/mem,
 *                map, fourteen register writes and one read, unmap,
 *                close);
 *   every 1 s    the signal window (unblock, block); "logger.state"
 *                usage and lastPacketAccess and an LED-bar update (open,
 *                address, two messages, close); "network.config"
 *                ipRecoveryEnabled, "network.state" reachability and
 *                "vpn.config" enabled;
 *   every 2 s    "sdCard.state" sdCardPresent and sdCardWritable, and at
 *                every fifth of these ticks "vpn.state" state.
 *
 * Each read is one HGET to the service's own endpoint ("/tmp/redis.sock",
 * else 127.0.0.1:6379), converted with strtol, strtod or strcmp.  It is
 * sent either with raw hiredis (an argument vector, the cheapest way
 * hiredis sends; FloorHiredis.cpp) or with no client library at all (the
 * command formatted by hand, one write, the reply parsed in place;
 * FloorRaw.cpp), the raw floor.
 *
 * Like the service it comes in builds that differ only in the panel back
 * end they link: steady_state_floor and steady_state_floor_raw reach the
 * simulated board (as Tev2UI-sim), steady_state_floor_device and
 * steady_state_floor_raw_device the real devices (as Tev2UI).
 *
 *   Floor [--virtual] --seconds N
 *
 * --virtual runs the N seconds of the schedule without sleeping (for
 * instruction counts); without it the program sleeps to every fire date
 * like the service's run loop.
 */
#include "PanelIO.h"

#include "FloorDatabase.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

/* ---- Panel, through the simulated board's seam ---- */

constexpr uint64_t kPIOPage = 0xFFFFF000u;
constexpr size_t kPageSize = 4096;
constexpr size_t kBlock = 0x600;
enum : size_t {
    kPER = 0x00,
    kOER = 0x10,
    kODR = 0x14,
    kSODR = 0x30,
    kCODR = 0x34,
    kPDSR = 0x3C,
    kIDR = 0x44,
    kPUDR = 0x60
};

volatile uint32_t *Register(void *page, size_t offset)
{
    return reinterpret_cast<volatile uint32_t *>(static_cast<char *>(page) + kBlock + offset);
}

int PanelAccess(const PanelIO *io, uint32_t status)
{
    int fd = io->openDevice("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0)
        return -1;
    void *page = io->mapDevice(fd, kPageSize, kPIOPage);
    if (page == MAP_FAILED) {
        io->closeDevice(fd);
        return -1;
    }
    const uint32_t lines[2] = {0x00400000u, 0x00800000u};
    for (int i = 0; i < 2; i++) {
        io->writeRegister(Register(page, kIDR), lines[i]);
        io->writeRegister(Register(page, kPUDR), lines[i]);
        io->writeRegister(Register(page, (status >> i) & 1u ? kSODR : kCODR), lines[i]);
        io->writeRegister(Register(page, kOER), lines[i]);
        io->writeRegister(Register(page, kPER), lines[i]);
    }
    const uint32_t button = 0x01000000u;
    io->writeRegister(Register(page, kIDR), button);
    io->writeRegister(Register(page, kPUDR), button);
    io->writeRegister(Register(page, kODR), button);
    io->writeRegister(Register(page, kPER), button);
    int pressed = (io->readRegister(Register(page, kPDSR)) & button) == 0;
    io->unmapDevice(page, kPageSize);
    io->closeDevice(fd);
    return pressed;
}

int LEDBarUpdate(const PanelIO *io, uint32_t pattern)
{
    int fd = io->openDevice("/dev/i2c-0", O_RDWR);
    if (fd < 0)
        return 0;
    if (io->setSlaveAddress(fd, I2C_SLAVE, 0x20) < 0) {
        io->closeDevice(fd);
        return -1;
    }
    const uint8_t directions[3] = {0x00, 0x00, 0x00};
    const uint8_t latches[3] = {0x14, uint8_t(pattern & 0xFF), uint8_t((pattern >> 8) & 0xFF)};
    ssize_t written = io->writeDevice(fd, directions, 3);
    if (written >= 0)
        written = io->writeDevice(fd, latches, 3);
    io->closeDevice(fd);
    return int(written);
}

/* ---- Database (FloorDatabase.h: raw hiredis, or no client library) ---- */

bool ReadField(FloorDatabase *context, const char *key, const char *field, char *text, size_t size)
{
    return FloorDatabaseReadField(context, key, field, text, size);
}

bool ReadBoolean(FloorDatabase *context, const char *key, const char *field)
{
    char text[64];
    return ReadField(context, key, field, text, sizeof text) && text[0] != '\0' && strcmp(text, "FALSE") != 0;
}

long ReadInteger(FloorDatabase *context, const char *key, const char *field)
{
    char text[64];
    ReadField(context, key, field, text, sizeof text);
    return strtol(text, nullptr, 10);
}

double ReadDouble(FloorDatabase *context, const char *key, const char *field)
{
    char text[64];
    ReadField(context, key, field, text, sizeof text);
    return strtod(text, nullptr);
}

int ReadReachability(FloorDatabase *context)
{
    char text[64];
    ReadField(context, "network.state", "reachability", text, sizeof text);
    static const char *const levels[] = {"local", "home", "global"};
    for (int level = 0; level < 3; level++)
        if (strcmp(text, levels[level]) == 0)
            return level + 1;
    return 0;
}

/* ---- The per-tick work ---- */

struct State {
    const PanelIO *io;
    FloorDatabase *db;
    sigset_t signals;
    int reachability = 0;
    bool vpnEnabled = false;
    bool connected = false;
    bool cardPresent = false;
    int twoSecondTicks = 1;
    int button = 0;
};

void Tick20ms(State &state, double now)
{
    /* Monotonic time is positive: the conversion rounds down, as the
     * service does without the mathematics library. */
    bool blinkOn = (long(now) & 1) == 0;
    uint32_t status = state.reachability == 0 ? 1u : (!state.vpnEnabled || state.connected) ? 2u : (blinkOn ? 2u : 0u);
    state.button = PanelAccess(state.io, status);
}

void TickSignals(State &state)
{
    sigprocmask(SIG_UNBLOCK, &state.signals, nullptr);
    sigprocmask(SIG_BLOCK, &state.signals, nullptr);
}

void Tick1s(State &state, double now)
{
    long usage = ReadInteger(state.db, "logger.state", "usage");
    double last = ReadDouble(state.db, "logger.state", "lastPacketAccess");
    int n = int((usage + 5) / 10);
    uint32_t lit = 0;
    for (int i = 0; i < n && i < 10; i++)
        lit |= 1u << (9 - i);
    bool activity = (long(now) & 1) != 0 && now - last < 10.0;
    uint32_t pattern = ~lit;
    if (activity)
        pattern = n > 0 ? (~lit | (1u << (10 - n))) : ~(1u << 9);
    LEDBarUpdate(state.io, pattern);

    (void)ReadBoolean(state.db, "network.config", "ipRecoveryEnabled");
    state.reachability = ReadReachability(state.db);
    state.vpnEnabled = ReadBoolean(state.db, "vpn.config", "enabled");
}

void Tick2s(State &state)
{
    if (++state.twoSecondTicks % 5 == 0) {
        char text[64];
        ReadField(state.db, "vpn.state", "state", text, sizeof text);
        state.connected = strcmp(text, "CONNECTED") == 0;
    }
    state.cardPresent = ReadBoolean(state.db, "sdCard.state", "sdCardPresent");
    (void)ReadBoolean(state.db, "sdCard.state", "sdCardWritable");
}

double Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void SleepUntil(double deadline)
{
    timespec when{};
    when.tv_sec = time_t(deadline);
    when.tv_nsec = long((deadline - double(when.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

/* Four repeating timers, fired in fire-date order as the run loop does. */
struct Timer {
    double interval;
    double next;
};

int Run(bool isVirtual, double seconds)
{
    State state;
    state.io = PanelIOGetDefault();
    state.db = FloorDatabaseConnect();
    if (state.db == nullptr) {
        std::fprintf(stderr, "Floor: no Redis at /tmp/redis.sock or 127.0.0.1:6379\n");
        return 1;
    }
    sigemptyset(&state.signals);
    sigaddset(&state.signals, SIGHUP);
    sigaddset(&state.signals, SIGCHLD);
    sigaddset(&state.signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &state.signals, nullptr);

    double start = isVirtual ? 0.0 : Now();
    double end = start + seconds;
    double now = start;
    Timer timers[4] = {{1.0, start}, {0.02, start}, {1.0, start}, {2.0, start}};
    long fired = 0;
    for (;;) {
        Timer *due = &timers[0];
        for (Timer &timer : timers)
            if (timer.next < due->next)
                due = &timer;
        if (due->next >= end)
            break;
        if (isVirtual)
            now = due->next;
        else {
            SleepUntil(due->next);
            now = Now();
        }
        int which = int(due - timers);
        switch (which) {
        case 0: TickSignals(state); break;
        case 1: Tick20ms(state, now); break;
        case 2: Tick1s(state, now); break;
        default: Tick2s(state); break;
        }
        fired++;
        /* Like the run loop: the next multiple of the interval after now. */
        double periods = double(long((now - due->next) / due->interval)) + 1;
        due->next += periods * due->interval;
    }
    FloorDatabaseClose(state.db);
    std::printf("Floor: %ld timer fires in %.0f s\n", fired, seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool isVirtual = false;
    double seconds = 10;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--virtual") == 0)
            isVirtual = true;
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--virtual] --seconds N\n", argv[0]);
            return 2;
        }
    }
    return Run(isVirtual, seconds);
}
