// SPDX-License-Identifier: MIT
/*
 * The once-a-second supervision step over hours of schedule on the virtual
 * clock: which helpers it starts, when, and with which arguments.  Every
 * case runs in a private world with its own redis-server on the service's
 * endpoint; the helpers are real child processes (the stand-in TevSudo),
 * reaped by the service's own SIGCHLD handling.
 */
#include "../../src/Common/DatabasePrivate.h"
#include "PanelSimulator.h"
#include "RecoverPrivate.h"
#include "RecoverTestSupport.h"
#include "RedisRelay.h"
#include "SdCardPrivate.h"
#include "VpnPrivate.h"

#include <ObelCoreFoundation/OBHolder.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char *kUpdate = "--update-network";
constexpr const char *kRecoverIp = "--recover-ip";
constexpr const char *kRecoverVpn = "--recover-vpn";

struct Setting {
    const char *key;
    const char *subKey;
    const char *value;
};

/* A helper kind expected on a schedule: `interval` seconds, moved `shift`
 * seconds ahead of each multiple. */
struct Schedule {
    const char *option;
    double interval;
    double shift;
};

struct Scenario {
    const char *name;
    std::vector<Setting> settings;
    std::vector<Schedule> expected; /* kinds not listed must never start */
    double hours = 1.25;
    double startOffset = 7; /* seconds after kRecoverT0 */
};

std::ostream &operator<<(std::ostream &out, const Scenario &s)
{
    return out << s.name;
}

/* Settings most scenarios share. */
constexpr Setting kRecoveryOn = {"network.config", "ipRecoveryEnabled", "TRUE"};
constexpr Setting kRecoveryOff = {"network.config", "ipRecoveryEnabled", "FALSE"};
constexpr Setting kInterval15 = {"network.config", "ipRecoveryInterval", "15"};
constexpr Setting kPlixNetOn = {"vpn.config", "enabled", "TRUE"};
constexpr Setting kPlixNetOff = {"vpn.config", "enabled", "FALSE"};
constexpr Setting Reach(const char *text)
{
    return {"network.state", "reachability", text};
}
constexpr Setting Serial(const char *text)
{
    return {"device.info", "serial", text};
}

// clang-format off
const Scenario kScenarios[] = {
    /* ---- Schedules and the per-device delay ---- */
    {"Interval15FactorZero",
     {kRecoveryOn, kInterval15, kPlixNetOff, Reach("local")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}},
     2.5},
    {"Interval15FactorHalf",
     {kRecoveryOn, kInterval15, kPlixNetOn, Reach("home"), Serial("TEV2000000800001")},
     {{kUpdate, 900, 120}, {kRecoverIp, 900, 60}}},
    {"FactorHalfHourlyVpnCheck",
     {kRecoveryOn, kInterval15, kPlixNetOn, Reach("global"), Serial("TEV200000080")},
     {{kUpdate, 900, 120}, {kRecoverVpn, 3600, 150}},
     2.5},
    /* 171/256 of the delays, on steps half a second off the whole second. */
    {"FactorABBetweenSteps",
     {kRecoveryOn, kInterval15, kPlixNetOn, Reach("local"), Serial("TEV2000000AB")},
     {{kUpdate, 900, 60 + 120 * 171.0 / 256}, {kRecoverIp, 900, 120 * 171.0 / 256}},
     1.25,
     7.5},
    {"FirstStepOnAMomentStartsNothing",
     {kRecoveryOn, kInterval15, kPlixNetOn, Reach("global")},
     {{kUpdate, 900, 60}, {kRecoverVpn, 3600, 0}},
     1.25,
     -60},
    {"FirstStepOnTheHourStartsNothing",
     {kRecoveryOn, kInterval15, kPlixNetOn, Reach("global")},
     {{kUpdate, 900, 60}, {kRecoverVpn, 3600, 0}},
     1.1,
     0},
    {"Interval2Point9IsTwoMinutes",
     {kRecoveryOn, {"network.config", "ipRecoveryInterval", "2.9"}, kPlixNetOff, Reach("local")},
     {{kUpdate, 120, 60}, {kRecoverIp, 120, 0}},
     0.5},

    /* ---- Intervals that turn the IP checks off; the VPN check goes on ---- */
    {"IntervalBelowOne",
     {kRecoveryOn, {"network.config", "ipRecoveryInterval", "0.9"}, kPlixNetOn, Reach("global")},
     {{kRecoverVpn, 3600, 0}}},
    {"IntervalZero",
     {kRecoveryOn, {"network.config", "ipRecoveryInterval", "0"}, kPlixNetOn, Reach("global")},
     {{kRecoverVpn, 3600, 0}}},
    {"IntervalNegative",
     {kRecoveryOn, {"network.config", "ipRecoveryInterval", "-3"}, kPlixNetOn, Reach("global")},
     {{kRecoverVpn, 3600, 0}}},
    {"IntervalNotANumber",
     {kRecoveryOn, {"network.config", "ipRecoveryInterval", "fifteen"}, kPlixNetOn, Reach("global")},
     {{kRecoverVpn, 3600, 0}}},
    {"IntervalBelowOneWithPlixNetOffAndLocal",
     {kRecoveryOn, {"network.config", "ipRecoveryInterval", "0.5"}, kPlixNetOff, Reach("local")},
     {}},

    /* ---- Enable switches ---- */
    {"RecoveryOffPlixNetOnHome",
     {kRecoveryOff, kInterval15, kPlixNetOn, Reach("home")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
    {"RecoveryOffPlixNetOnGlobal",
     {kRecoveryOff, kInterval15, kPlixNetOn, Reach("global")},
     {{kUpdate, 900, 60}, {kRecoverVpn, 3600, 0}}},
    /* The 900 s schedule does not depend on the configured interval. */
    {"RecoveryOffPlixNetOnIgnoresInterval",
     {kRecoveryOff, {"network.config", "ipRecoveryInterval", "2"}, kPlixNetOn, Reach("local")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
    {"BothOffLocal", {kRecoveryOff, kInterval15, kPlixNetOff, Reach("local")}, {}},
    {"BothOffGlobal", {kRecoveryOff, kInterval15, kPlixNetOff, Reach("global")}, {}},
    {"BothOffNothingStored", {}, {}},

    /* ---- Reachability with PlixNet on (global required) ---- */
    {"PlixNetGlobal", {kRecoveryOn, kInterval15, kPlixNetOn, Reach("global")},
     {{kUpdate, 900, 60}, {kRecoverVpn, 3600, 0}}},
    {"PlixNetHome", {kRecoveryOn, kInterval15, kPlixNetOn, Reach("home")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
    {"PlixNetLocal", {kRecoveryOn, kInterval15, kPlixNetOn, Reach("local")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
    {"PlixNetGlobalWrongCase", {kRecoveryOn, kInterval15, kPlixNetOn, Reach("Global")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
    {"PlixNetNoReachability", {kRecoveryOn, kInterval15, kPlixNetOn},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},

    /* ---- Reachability with PlixNet off (home required) ---- */
    {"NoPlixNetGlobal", {kRecoveryOn, kInterval15, kPlixNetOff, Reach("global")}, {{kUpdate, 900, 60}}},
    {"NoPlixNetHome", {kRecoveryOn, kInterval15, kPlixNetOff, Reach("home")}, {{kUpdate, 900, 60}}},
    {"NoPlixNetLocal", {kRecoveryOn, kInterval15, kPlixNetOff, Reach("local")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
    {"NoPlixNetHomeWrongCase", {kRecoveryOn, kInterval15, kPlixNetOff, Reach("HOME")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
    {"NoPlixNetUnknownText", {kRecoveryOn, kInterval15, kPlixNetOff, Reach("globally")},
     {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
    {"NoPlixNetNoReachability", {kRecoveryOn, kInterval15}, {{kUpdate, 900, 60}, {kRecoverIp, 900, 0}}},
};
// clang-format on

/* Seconds between steps away from the moments a test expects starts at. */
constexpr double kStride = 30;

/* A run from seven seconds after kRecoverT0, focused on the moments of
 * the schedules with 900 s and the hourly check without delay: the
 * update-network starts, the IP checks and the VPN checks. */
class PlainSchedulesRun : public SupervisionRun {
public:
    PlainSchedulesRun() : SupervisionRun(kStart)
    {
        stride = kStride;
        double end = kStart + 5 * 3600;
        focusOn(ExpectedFireSteps(kStart, end, 900, 60));
        focusOn(ExpectedFireSteps(kStart, end, 900, 0));
        focusOn(ExpectedFireSteps(kStart, end, 3600, 0));
    }

private:
    static constexpr double kStart = kRecoverT0 + 7;
};

void Store(const RedisServer &redis, const std::vector<Setting> &settings)
{
    for (const Setting &s : settings)
        ASSERT_EQ(redis.command({"HSET", s.key, s.subKey, s.value}), "1") << s.key << "/" << s.subKey;
}

/* The world a case starts from: a server, the settings, the helper
 * command (none stored when empty), and the module started up. */
#define RECOVER_WORLD_SETUP_WITH_COMMAND(redis, settings, sudoCommand)             \
    RedisServer redis(RedisServer::ServiceEndpoint());                             \
    ASSERT_TRUE(redis.start());                                                    \
    Store(redis, settings);                                                        \
    if (std::string tevCommand_ = (sudoCommand); !tevCommand_.empty())             \
        redis.command({"HSET", "device.environment", "sudoCommand", tevCommand_}); \
    ServiceDatabase serviceDatabase;                                               \
    ASSERT_EQ(RecoverInitialize(), nullptr)

/* ... with the helper command configured to the stand-in, as most cases. */
#define RECOVER_WORLD_SETUP(redis, settings) RECOVER_WORLD_SETUP_WITH_COMMAND(redis, settings, StandInPath())

class Supervision : public ::testing::TestWithParam<Scenario> {};

TEST_P(Supervision, StartsTheScheduledHelpers)
{
    const Scenario &scenario = GetParam();
    TEV_IN_PRIVATE_WORLD({
        RECOVER_WORLD_SETUP(redis, scenario.settings);
        double start = kRecoverT0 + scenario.startOffset;
        double end = start + scenario.hours * 3600;
        SupervisionRun run(start);
        run.stride = kStride;
        for (const Schedule &schedule : scenario.expected)
            run.focusOn(ExpectedFireSteps(start, end, schedule.interval, schedule.shift));
        run.runUntil(end);
        run.finish();

        for (const char *option : {kUpdate, kRecoverIp, kRecoverVpn}) {
            SCOPED_TRACE(option);
            std::vector<double> expected;
            for (const Schedule &schedule : scenario.expected)
                if (std::string(schedule.option) == option)
                    expected = ExpectedFireSteps(start, end, schedule.interval, schedule.shift);
            const std::vector<HelperStart> &starts = run.starts(option);
            EXPECT_EQ(StartTimes(starts), expected);
            for (const HelperStart &helper : starts) {
                /* Every attempt ended with status 0, so each one is a first try. */
                std::vector<std::string> argv = {"TevSudo", option};
                if (std::string(option) == kRecoverIp)
                    argv.push_back("1");
                EXPECT_EQ(helper.argv, argv) << "started at " << std::fixed << helper.time;
            }
        }
        EXPECT_EQ(run.loggedLines(), run.totalStarts());
    });
}

INSTANTIATE_TEST_SUITE_P(Schedules, Supervision, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Try counts ---- */

TEST(SupervisionTries, CountUpUntilAnAttemptSucceeds)
{
    TEV_IN_PRIVATE_WORLD({
        RECOVER_WORLD_SETUP(redis, (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOff, Reach("local")}));
        PlainSchedulesRun run;
        /* The exit status each attempt ends with, in order. */
        const char *exits[] = {"1", "1", "0", "1", "1"};
        for (int attempt = 0; attempt < 5; attempt++) {
            setenv("STANDIN_EXIT", exits[attempt], 1);
            run.runUntil(kRecoverT0 + 900 * (attempt + 1));
        }
        run.finish();
        std::vector<std::string> tries;
        for (const HelperStart &helper : run.starts(kRecoverIp))
            tries.push_back(helper.argv.size() == 3 ? helper.argv[2] : "(missing)");
        EXPECT_EQ(tries, (std::vector<std::string>{"1", "2", "3", "1", "2"}));
        EXPECT_EQ(__recover.__RecoverIpTries, 2);
        EXPECT_EQ(__recover.__RecoverIpPid, 0);
    });
}

TEST(SupervisionTries, StillRunningAttemptIsReplacedAndItsSuccessNotCounted)
{
    TEV_IN_PRIVATE_WORLD({
        RECOVER_WORLD_SETUP(redis, (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOff, Reach("local")}));
        PlainSchedulesRun run;

        /* A first attempt that will succeed, but only after the next one started. */
        run.settle = false;
        setenv("STANDIN_SLEEP_MS", "500", 1);
        run.runUntil(kRecoverT0 + 900);
        ASSERT_EQ(run.starts(kRecoverIp).size(), 1u);
        pid_t first = run.starts(kRecoverIp)[0].pid;

        run.settle = true;
        setenv("STANDIN_SLEEP_MS", "0", 1);
        setenv("STANDIN_EXIT", "1", 1);
        run.runUntil(kRecoverT0 + 1800);
        ASSERT_EQ(run.starts(kRecoverIp).size(), 2u);
        ASSERT_FALSE(SupervisionRun::hasEnded(first)) << "the first attempt ended too early for this test";
        EXPECT_EQ(__recover.__RecoverIpPid, run.starts(kRecoverIp)[1].pid);

        /* Both end: the first with 0, unrecognised; the second with 1. */
        siginfo_t info;
        waitid(P_PID, id_t(first), &info, WEXITED | WNOWAIT);
        run.runUntil(kRecoverT0 + 2700);
        run.finish();

        std::vector<std::string> tries;
        for (const HelperStart &helper : run.starts(kRecoverIp))
            tries.push_back(helper.argv.size() == 3 ? helper.argv[2] : "(missing)");
        EXPECT_EQ(tries, (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(__recover.__RecoverIpTries, 3);
    });
}

/* ---- The helper command ---- */

TEST(SupervisionHelperCommand, WithoutConfigurationTevSudoIsFoundInPath)
{
    TEV_IN_PRIVATE_WORLD({
        std::string path = std::string(STANDIN_BIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
        RECOVER_WORLD_SETUP_WITH_COMMAND(
            redis, (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOff, Reach("local")}), "");
        PlainSchedulesRun run;
        run.runUntil(kRecoverT0 + 900);
        run.finish();
        ASSERT_EQ(run.starts(kUpdate).size(), 1u);
        ASSERT_EQ(run.starts(kRecoverIp).size(), 1u);
        EXPECT_EQ(run.starts(kUpdate)[0].argv, (std::vector<std::string>{"TevSudo", kUpdate}));
        EXPECT_EQ(run.starts(kRecoverIp)[0].argv, (std::vector<std::string>{"TevSudo", kRecoverIp, "1"}));
    });
}

TEST(SupervisionHelperCommand, ConfiguredPathRunsWithArgvZeroTevSudo)
{
    TEV_IN_PRIVATE_WORLD({
        std::filesystem::create_directories("/tmp/helpers");
        std::filesystem::copy_file(StandInPath(), "/tmp/helpers/network-helper");
        RECOVER_WORLD_SETUP_WITH_COMMAND(redis,
                                         (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOn, Reach("global")}),
                                         "/tmp/helpers/network-helper");
        PlainSchedulesRun run;
        run.runUntil(kRecoverT0 + 3600);
        run.finish();
        ASSERT_EQ(run.starts(kUpdate).size(), 4u);
        ASSERT_EQ(run.starts(kRecoverVpn).size(), 1u);
        EXPECT_EQ(run.starts(kUpdate)[0].argv, (std::vector<std::string>{"TevSudo", kUpdate}));
        EXPECT_EQ(run.starts(kRecoverVpn)[0].argv, (std::vector<std::string>{"TevSudo", kRecoverVpn}));
    });
}

TEST(SupervisionHelperCommand, CommandThatCannotRunFailsEachAttempt)
{
    TEV_IN_PRIVATE_WORLD({
        /* A file of root's that exec refuses: no execute bit. */
        std::filesystem::create_directories("/tmp/helpers");
        std::filesystem::copy_file(StandInPath(), "/tmp/helpers/TevSudo");
        std::filesystem::permissions("/tmp/helpers/TevSudo", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write |
                                                                 std::filesystem::perms::group_read |
                                                                 std::filesystem::perms::others_read);
        RECOVER_WORLD_SETUP_WITH_COMMAND(redis,
                                         (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOff, Reach("local")}),
                                         "/tmp/helpers/TevSudo");
        PlainSchedulesRun run;
        run.runUntil(kRecoverT0 + 2700);
        run.finish();
        /* Three children started and ended with 127: none reset the count. */
        EXPECT_EQ(run.starts(kRecoverIp).size(), 3u);
        EXPECT_EQ(run.loggedLines(), 0u);
        EXPECT_EQ(__recover.__RecoverIpTries, 3);
        EXPECT_EQ(__recover.__RecoverIpPid, 0);
        EXPECT_EQ(__recover.__UpdateNetworkPid, 0);
    });
}

TEST(SupervisionHelperCommand, CommandTooLongForAPathStartsNothing)
{
    TEV_IN_PRIVATE_WORLD({
        std::string tooLong = "/tmp/" + std::string(1100, 'x');
        RECOVER_WORLD_SETUP_WITH_COMMAND(
            redis, (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOff, Reach("local")}), tooLong);
        PlainSchedulesRun run;
        run.runUntil(kRecoverT0 + 1800);
        run.finish();
        EXPECT_EQ(run.totalStarts(), 0u);
        /* The count still advances with every attempt, as after a failed fork. */
        EXPECT_EQ(__recover.__RecoverIpTries, 2);
    });
}

/* ---- Settings that change while running ---- */

TEST(SupervisionChanges, SwitchingRecoveryOnMovesToTheConfiguredIntervalWithoutFiring)
{
    TEV_IN_PRIVATE_WORLD({
        RECOVER_WORLD_SETUP(
            redis, (std::vector<Setting>{
                       kRecoveryOff, {"network.config", "ipRecoveryInterval", "2"}, kPlixNetOn, Reach("local")}));
        SupervisionRun run(kRecoverT0 + 7);
        run.runUntil(kRecoverT0 + 1000);
        EXPECT_EQ(StartTimes(run.starts(kUpdate)), (std::vector<double>{kRecoverT0 + 840}));
        EXPECT_EQ(StartTimes(run.starts(kRecoverIp)), (std::vector<double>{kRecoverT0 + 900}));

        redis.command({"HSET", "network.config", "ipRecoveryEnabled", "TRUE"});
        run.runUntil(kRecoverT0 + 1200);
        run.finish();
        /* 900 s became 120 s: the switch re-records, the next multiple of 120 s fires. */
        EXPECT_EQ(StartTimes(run.starts(kUpdate)),
                  (std::vector<double>{kRecoverT0 + 840, kRecoverT0 + 1020, kRecoverT0 + 1140}));
        EXPECT_EQ(StartTimes(run.starts(kRecoverIp)),
                  (std::vector<double>{kRecoverT0 + 900, kRecoverT0 + 1080, kRecoverT0 + 1200}));
    });
}

TEST(SupervisionChanges, ReachabilityIsReadEverySecond)
{
    TEV_IN_PRIVATE_WORLD({
        RECOVER_WORLD_SETUP(redis, (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOn, Reach("global")}));
        SupervisionRun run(kRecoverT0 + 7);
        run.runUntil(kRecoverT0 + 8);
        EXPECT_EQ(__recover.__network_Reachability, kNetworkReachabilityGlobal);
        EXPECT_TRUE(__recover.__isPlixNetEnabled);
        EXPECT_TRUE(__recover.__isIpRecoveryEnabled);
        const struct {
            const char *text;
            int32_t level;
        } texts[] = {{"local", 1}, {"home", 2}, {"global", 3}, {"Global", 0}, {"", 0}, {"global ", 0}};
        for (const auto &t : texts) {
            redis.command({"HSET", "network.state", "reachability", t.text});
            run.runUntil(run.nextStep());
            EXPECT_EQ(__recover.__network_Reachability, t.level) << '"' << t.text << '"';
        }
        redis.command({"HDEL", "network.state", "reachability"});
        redis.command({"HSET", "vpn.config", "enabled", "FALSE"});
        redis.command({"HSET", "network.config", "ipRecoveryEnabled", "false"});
        run.runUntil(run.nextStep());
        EXPECT_EQ(__recover.__network_Reachability, kNetworkReachabilityNone);
        EXPECT_FALSE(__recover.__isPlixNetEnabled);
        EXPECT_FALSE(__recover.__isIpRecoveryEnabled);
        run.finish();
        EXPECT_EQ(run.totalStarts(), 0u);
    });
}

/* ---- A database that fails at the IP check ----
 *
 * At an IP-check moment the step reads the network state, then reads the
 * reachability once more for the check.  If the server dies or hangs
 * between the two, the second read gets no reply: that says nothing about
 * the network, and must not start a recovery of a network that was just
 * read as reachable. */

struct CheckFailure {
    const char *name;
    RedisRelay::Failure failure;
};

void PrintTo(const CheckFailure &c, std::ostream *out)
{
    *out << c.name;
}

class SupervisionDatabaseFailure : public ::testing::TestWithParam<CheckFailure> {};

TEST_P(SupervisionDatabaseFailure, NoReplyAtTheCheckStartsNoRecovery)
{
    TEV_IN_PRIVATE_WORLD({
        RECOVER_WORLD_SETUP(redis, (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOff, Reach("home")}));
        RedisRelay relay("/tmp/relay.sock", redis.socketPath());
        ASSERT_TRUE(relay.start());
        OBHolder<TevRedisConnectionRef> relayed(
            TevRedisConnectionCreateConnectedToUnixSocket(nullptr, OBSTR("/tmp/relay.sock")));
        ASSERT_TRUE(relayed);
        __DatabaseSetRedisConnection(relayed.get());

        /* Steps just before and just after a check moment: the first
         * records, the second checks.  Its first three reads are the
         * network state of the step; the link fails at the fourth. */
        SupervisionRun run(kRecoverT0 - 0.5);
        run.runUntil(kRecoverT0 - 0.5);
        relay.failAfter(3, GetParam().failure);
        run.runUntil(kRecoverT0 + 0.5);
        run.finish();

        EXPECT_TRUE(relay.failed()) << "the check made no second read";
        EXPECT_EQ(relay.requestsPassed(), 3 + 3);
        EXPECT_EQ(run.starts(kRecoverIp).size(), 0u) << "a recovery on a reachability never read";
        __DatabaseSetRedisConnection(nullptr);
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Failures, SupervisionDatabaseFailure,
                         ::testing::Values(CheckFailure{"ServerGone", RedisRelay::Failure::Drop},
                                           CheckFailure{"ServerHangs", RedisRelay::Failure::Stall}),
                         [](const ::testing::TestParamInfo<CheckFailure> &info) { return std::string(info.param.name); });
// clang-format on

/* ---- Intervals that fit no 32-bit count of minutes ---- */

/* An interval beyond the 32-bit range saturates at 2147483647 minutes (about
 * 4083 years): the checks keep their records but never fire.  Not-a-number
 * and intervals below the range turn them off.  The VPN check goes on. */
TEST(SupervisionIntervalLimits, OutOfRangeIntervalsSaturateAndNeverFire)
{
    const struct {
        const char *stored;
        bool checksRun; /* the IP checks keep a record */
    } cases[] = {
        {"inf", true},   {"1e12", true},   {"2147483648", true}, {"2147483647.9", true},
        {"-inf", false}, {"-1e12", false}, {"nan", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        TEV_IN_PRIVATE_WORLD({
            RECOVER_WORLD_SETUP(
                redis,
                (std::vector<Setting>{
                    kRecoveryOn, {"network.config", "ipRecoveryInterval", c.stored}, kPlixNetOn, Reach("global")}));
            PlainSchedulesRun run;
            run.runUntil(kRecoverT0 + 3600);
            run.finish();
            EXPECT_EQ(run.starts(kUpdate).size(), 0u);
            EXPECT_EQ(run.starts(kRecoverIp).size(), 0u);
            EXPECT_EQ(StartTimes(run.starts(kRecoverVpn)), (std::vector<double>{kRecoverT0 + 3600}));
            EXPECT_EQ(__recover.__recoverIpState.hasLastInterval, c.checksRun ? 1 : 0);
            EXPECT_EQ(__recover.__recoverIpUpdateState.hasLastInterval, c.checksRun ? 1 : 0);
            if (c.checksRun) {
                EXPECT_EQ(__recover.__recoverIpState.lastInterval, 0);
                EXPECT_EQ(__recover.__recoverIpUpdateState.lastInterval, 0);
            }
        });
    }
}

} // namespace

/* ---- What the panel shows ---- */

namespace {

std::vector<int> IndicatorLines()
{
    return {PanelSimulatorLineLevel(kPanelLineIndicator0), PanelSimulatorLineLevel(kPanelLineIndicator1)};
}

} // namespace

/* The reachability and PlixNet flag read by the supervision step are what
 * the next status tick shows on the (simulated) indicator lines. */
TEST(SupervisionPanel, IndicatorLinesShowTheReachabilityRead)
{
    TEV_IN_PRIVATE_WORLD({
        RECOVER_WORLD_SETUP(redis, (std::vector<Setting>{kRecoveryOn, kInterval15, kPlixNetOff}));
        PanelSimulatorReset();
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        __vpn.__isConnected = false;
        SupervisionRun run(kRecoverT0 + 7);
        const struct {
            const char *reachability; /* nullptr: none stored */
            const char *plixNet;
            std::vector<int> lines; /* indicator lines 0 and 1 */
        } cases[] = {
            {nullptr, "FALSE", {1, 0}}, {"local", "FALSE", {0, 1}}, {"home", "FALSE", {0, 1}},
            {"Home", "FALSE", {1, 0}},  {"global", "TRUE", {0, 1}}, {"unknown", "TRUE", {1, 0}},
        };
        for (const auto &c : cases) {
            if (c.reachability != nullptr)
                redis.command({"HSET", "network.state", "reachability", c.reachability});
            else
                redis.command({"HDEL", "network.state", "reachability"});
            redis.command({"HSET", "vpn.config", "enabled", c.plixNet});
            run.runUntil(run.nextStep() + 1); /* two steps, ending on an even second of Unix time */
            __UITimerCallBack(nullptr, nullptr);
            EXPECT_EQ(IndicatorLines(), c.lines) << (c.reachability ? c.reachability : "(none)") << " " << c.plixNet;
        }
        run.finish();
        EXPECT_EQ(PanelSimulatorOpenDeviceCount(), 0);
    });
}
