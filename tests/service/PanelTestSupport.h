/* SPDX-License-Identifier: MIT */
/*
 * PanelTestSupport.h - a PanelIO that passes every call on to the
 * simulated board and writes it down, one line per call, so tests can
 * check the exact order of device accesses; it can also make a chosen
 * bus write fail or come out short.
 */
#ifndef PANEL_TEST_SUPPORT_H
#define PANEL_TEST_SUPPORT_H

#include "Panel.h"
#include "PanelIO.h"
#include "PanelSimulator.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

/* printf into a std::string. */
inline std::string PanelFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string PanelFormat(const char *format, ...)
{
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

class PanelRecorder {
public:
    std::vector<std::string> calls;
    /* The n-th bus write (from 1) since install() fails with failWriteErrno;
     * 0: none. */
    int failWrite = 0;
    int failWriteErrno = 0;
    /* When not negative, every bus write reports this many bytes. */
    ssize_t shortWrite = -1;

    static PanelRecorder &shared()
    {
        static PanelRecorder recorder;
        return recorder;
    }

    void install()
    {
        *this = PanelRecorder();
        PanelIOSet(&io);
    }

    /* Register accesses: the calls that read or write a register. */
    std::vector<std::string> registerAccesses() const
    {
        std::vector<std::string> accesses;
        for (const std::string &call : calls)
            if (call.rfind("reg", 0) == 0)
                accesses.push_back(call);
        return accesses;
    }

private:
    int fd_ = -1;
    char *page_ = nullptr;
    int writes_ = 0;

    static const PanelIO *board() { return PanelSimulatorGetIO(); }

    /* "fd" for the file the last open returned, else the number. */
    std::string describe(int fd) const { return fd == fd_ ? "fd" : PanelFormat("fd%d", fd); }

    std::string describe(volatile uint32_t *reg) const
    {
        const char *address = reinterpret_cast<const char *>(const_cast<uint32_t *>(reg));
        if (!page_ || address < page_ || address >= page_ + 4096)
            return "outside";
        return PanelFormat("%#05zx", static_cast<size_t>(address - page_));
    }

    static int open(const char *path, int flags)
    {
        PanelRecorder &r = shared();
        int fd = board()->openDevice(path, flags);
        r.calls.push_back(PanelFormat("open %s %#x", path, flags));
        if (fd >= 0)
            r.fd_ = fd;
        return fd;
    }

    static void *map(int fd, size_t length, uint64_t offset)
    {
        PanelRecorder &r = shared();
        void *page = board()->mapDevice(fd, length, offset);
        r.calls.push_back(
            PanelFormat("map %s %zu %#llx", r.describe(fd).c_str(), length, static_cast<unsigned long long>(offset)));
        if (page != MAP_FAILED)
            r.page_ = static_cast<char *>(page);
        return page;
    }

    static int unmap(void *address, size_t length)
    {
        PanelRecorder &r = shared();
        r.calls.push_back(PanelFormat("unmap %s %zu", address == r.page_ ? "page" : "other", length));
        return board()->unmapDevice(address, length);
    }

    static void writeRegister(volatile uint32_t *reg, uint32_t value)
    {
        PanelRecorder &r = shared();
        r.calls.push_back(PanelFormat("reg %s = %#010x", r.describe(reg).c_str(), value));
        board()->writeRegister(reg, value);
    }

    static uint32_t readRegister(volatile uint32_t *reg)
    {
        PanelRecorder &r = shared();
        r.calls.push_back(PanelFormat("reg %s read", r.describe(reg).c_str()));
        return board()->readRegister(reg);
    }

    static int setSlaveAddress(int fd, unsigned long request, unsigned long address)
    {
        PanelRecorder &r = shared();
        r.calls.push_back(PanelFormat("ioctl %s %#lx %#lx", r.describe(fd).c_str(), request, address));
        return board()->setSlaveAddress(fd, request, address);
    }

    static ssize_t write(int fd, const void *bytes, size_t count)
    {
        PanelRecorder &r = shared();
        std::string call = "write " + r.describe(fd);
        for (size_t i = 0; i < count; i++)
            call += PanelFormat(" %02x", static_cast<const uint8_t *>(bytes)[i]);
        r.calls.push_back(call);
        if (++r.writes_ == r.failWrite) {
            errno = r.failWriteErrno;
            return -1;
        }
        ssize_t written = board()->writeDevice(fd, bytes, count);
        return written >= 0 && r.shortWrite >= 0 ? r.shortWrite : written;
    }

    static int close(int fd)
    {
        PanelRecorder &r = shared();
        r.calls.push_back("close " + r.describe(fd));
        return board()->closeDevice(fd);
    }

    static constexpr PanelIO io = {open, map, unmap, writeRegister, readRegister, setSlaveAddress, write, close};
};

/* Every test starts with a board just powered up, recorded, and ends with
 * nothing of it left open. */
class PanelBoardTest : public testing::Test {
protected:
    PanelRecorder &recorder = PanelRecorder::shared();
    uint64_t strayAccessesBefore = 0;

    void SetUp() override
    {
        PanelSimulatorDetachFile();
        PanelSimulatorReset();
        _PanelResetState();
        recorder.install();
        strayAccessesBefore = PanelSimulatorStrayAccessCount();
    }

    void TearDown() override
    {
        PanelIOSet(nullptr);
        EXPECT_EQ(PanelSimulatorOpenDeviceCount(), 0) << "a device file was left open";
        EXPECT_EQ(PanelSimulatorMappingCount(), 0) << "a mapping was left in place";
        EXPECT_EQ(PanelSimulatorStrayAccessCount(), strayAccessesBefore) << "a register access missed the mapping";
    }
};

#endif
