// SPDX-License-Identifier: MIT
/*
 * panel_web_state.cpp - the panel page's sources, as JSON.
 */
#include "panel_web_state.h"

#include "PanelSimulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace PanelWeb {

using PanelView::Format;
using PanelView::UnixNow;

namespace {

constexpr auto kBoardInterval = std::chrono::milliseconds(25);
// Pace of SlowStep, which has a thread of its own so that a slow database poll does not hold back
// the lamps and the button.
constexpr auto kSlowInterval = std::chrono::milliseconds(100);
constexpr auto kDeviceInterval = std::chrono::milliseconds(250);
// After a failed connection the device steps keep running every 250 ms but return at once until
// this time has passed.
constexpr auto kDeviceRetryInterval = std::chrono::seconds(1);
// SlowStep runs five times as often as this; the steps in between publish the lines read last.
constexpr auto kServiceLogInterval = std::chrono::milliseconds(500);
constexpr size_t kServiceLogLines = 30;
constexpr size_t kCommandsShown = 10;
/* A control waits this long for the demo's own server; reading a device,
 * perhaps over a tunnel, may take longer. */
const timeval kControlTimeout = {0, 500000};
const timeval kDeviceTimeout = {2, 0};
constexpr double kAbsoluteTimeSince1970 = 978307200.0;

std::string JsonBool(bool value)
{
    return value ? "true" : "false";
}

/* "name": value, as one part of the state. */
std::string Member(const char *name, const std::string &json)
{
    return JsonString(name) + ":" + json;
}

// The opening bracket makes the length 1, so a longer text means that an element is already there
// and a comma is due; even an empty string adds its two quotes.
std::string JsonStrings(const std::vector<std::string> &texts)
{
    std::string out = "[";
    for (const std::string &text : texts)
        out += (out.size() > 1 ? "," : "") + JsonString(text);
    return out + "]";
}

// Frees a reply together with its nested elements, so pointers into a reply must not outlive its
// holder.
struct RedisReplyFree {
    void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using RedisReplyHolder = std::unique_ptr<redisReply, RedisReplyFree>;

// Sends the arguments with their lengths, so spaces, percent signs and zero bytes reach the server
// unchanged. The pointers lead into the caller's strings, which outlive the call. A null result
// means that the connection failed; hiredis cannot use such a context again, so the callers drop
// it.
RedisReplyHolder Command(redisContext *context, const std::vector<std::string> &arguments)
{
    std::vector<const char *> argv;
    std::vector<size_t> lengths;
    for (const std::string &argument : arguments) {
        argv.push_back(argument.c_str());
        lengths.push_back(argument.size());
    }
    return RedisReplyHolder(
        static_cast<redisReply *>(redisCommandArgv(context, int(argv.size()), argv.data(), lengths.data())));
}

/* ---- The page's controls ---- */

/* A control sets one database value to one of the values it allows; the
 * card takes two at once.  Nothing from the page reaches the database
 * but these texts and a checked usage figure. */
struct ControlValue {
    const char *value;
    std::vector<std::string> command;
};
struct ControlChoices {
    const char *action;
    std::vector<ControlValue> values;
};
const ControlChoices kControls[] = {
    {"card",
     {{"writable", {"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"}},
      {"read-only", {"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "FALSE"}},
      {"out", {"HSET", "sdCard.state", "sdCardPresent", "FALSE"}}}},
    {"reachability",
     {{"none", {"HSET", "network.state", "reachability", "none"}},
      {"local", {"HSET", "network.state", "reachability", "local"}},
      {"home", {"HSET", "network.state", "reachability", "home"}},
      {"global", {"HSET", "network.state", "reachability", "global"}}}},
    {"vpn-enabled",
     {{"TRUE", {"HSET", "vpn.config", "enabled", "TRUE"}}, {"FALSE", {"HSET", "vpn.config", "enabled", "FALSE"}}}},
    {"vpn-state",
     {{"CONNECTED", {"HSET", "vpn.state", "state", "CONNECTED"}},
      {"DISCONNECTED", {"HSET", "vpn.state", "state", "DISCONNECTED"}}}},
};

/* A usage figure: a whole number of per cent, 0 to 100. */
bool ParseUsage(const std::string &text, std::string *usage)
{
    // The order matters: all_of holds for an empty text, and stoi throws on one, so emptiness is
    // tested first. At most three digits cannot overflow. "101" is refused.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit) || std::stoi(text) > 100)
        return false;
    *usage = std::to_string(std::stoi(text));
    return true;
}

std::string AbsoluteNow()
{
    return Format("%.6f", UnixNow() - kAbsoluteTimeSince1970);
}

// An empty path, which stands for an option not given, counts as no file, and so does a path that
// stat cannot reach.
bool FileExists(const std::string &path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

} // namespace

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // As a signed char, a byte such as 0xc3 would be negative and be taken for a control
        // character below.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out += {'\\', c};
        else if (byte < 0x20 || byte == 0x7f)
            out += Format("\\u%04x", byte);
        else
            out += c;
    }
    return out + "\"";
}

/* ---- Endpoints ---- */

bool ParseEndpoint(const std::string &text, Endpoint *endpoint)
{
    *endpoint = Endpoint{};
    endpoint->text = text;
    // A slash anywhere makes it a socket's path. This comes before the search for a colon, so a
    // path with a colon in it is not split.
    if (text.find('/') != std::string::npos) {
        endpoint->path = text;
        return true;
    }
    // The last colon separates the port, so a host may contain colons itself: "::1:6379" gives the
    // host "::1" and the port 6379.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    char *end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    // Refuses text after the number, a missing number as in "host:", and ports outside 1 to 65535;
    // strtol's result for an overflowing number is outside them too.
    if (*end != '\0' || end == text.c_str() + colon + 1 || port < 1 || port > 65535)
        return false;
    endpoint->host = text.substr(0, colon);
    endpoint->port = int(port);
    return true;
}

RedisContextHolder ConnectRedis(const Endpoint &endpoint, timeval timeout, std::string *error)
{
    return PanelView::ConnectRedis(endpoint.path, endpoint.host, endpoint.port, timeout, error);
}

/* ---- The versioned state ---- */

PublishedState::PublishedState() : parts_(kPartCount) {}

// Replaces one part, given as ready "name": value text, and wakes the waiting readers.
void PublishedState::Set(Part part, std::string json)
{
    std::lock_guard lock(mutex_);
    // The pollers set their parts many times a second; equal text must not count as a new version,
    // or every step would wake the readers for nothing.
    if (parts_[part] == json)
        return;
    parts_[part] = std::move(json);
    version_++;
    changed_.notify_all();
}

// Waits until the version differs from the one the caller has seen, then gives the whole state and
// its number, which the caller passes in next time. A reader that falls behind from version 5 to 8
// gets only the latest state. On a timeout or after Close it returns "seen" and leaves the json
// untouched; closed() tells the two apart.
uint64_t PublishedState::WaitNewer(uint64_t seen, std::chrono::milliseconds timeout, std::string *json)
{
    std::unique_lock lock(mutex_);
    // Compares for difference, not for greater: a caller that comes with 9 while the version is 3
    // gets the state at once.
    changed_.wait_for(lock, timeout, [&] { return closed_ || version_ != seen; });
    if (closed_ || version_ == seen)
        return seen;
    *json = ComposeLocked();
    // Read under the same lock as the composed text, so the number belongs to exactly that text.
    return version_;
}

// Final: from here on WaitNewer returns at once, even when there is a version the caller has not
// seen.
void PublishedState::Close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool PublishedState::closed()
{
    std::lock_guard lock(mutex_);
    return closed_;
}

// The caller holds mutex_. Parts that have not been set yet are left out; a part may hold several
// members, as the activity does, since the texts are only joined by commas.
std::string PublishedState::ComposeLocked() const
{
    std::string json = "{";
    for (const std::string &part : parts_)
        if (!part.empty())
            json += (json.size() > 1 ? "," : "") + part;
    return json + "}";
}

/* ---- The polling thread ---- */

void Poller::Wake()
{
    std::lock_guard lock(mutex_);
    // A notification reaches only a thread that is waiting at that moment; the flag outlasts it.
    woken_ = true;
    wake_.notify_all();
}

void Poller::Stop()
{
    {
        // The lock ends with this block: joining while holding it would block a thread that needs
        // it to see the flag.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    // Waits for a running step to end. A poller that was never started, or is already stopped, has
    // nothing to join.
    if (thread_.joinable())
        thread_.join();
}

/* ---- The demo ---- */

DemoMonitor::DemoMonitor(const DemoOptions &options, PublishedState *state)
    : options_(options), state_(state), database_(options.database.path), commands_(options.commands)
{}

void DemoMonitor::Start()
{
    state_->Set(PublishedState::kMode, Member("mode", JsonString("demo")));
    boardPoller_.Start(kBoardInterval, [this] { BoardStep(); });
    slowPoller_.Start(kSlowInterval, [this] { SlowStep(); });
}

void DemoMonitor::Stop()
{
    // Both threads must have ended before the board is detached, because BoardStep uses the board
    // and attached_ without a lock.
    boardPoller_.Stop();
    slowPoller_.Stop();
    if (attached_)
        PanelSimulatorDetachFile();
    attached_ = false;
}

// Only leaves the request for the board's thread, which makes the simulator calls. A later request
// replaces one that has not been taken yet.
void DemoMonitor::SetButton(bool pressed)
{
    {
        std::lock_guard lock(buttonMutex_);
        buttonRequest_ = pressed;
    }
    boardPoller_.Wake();
}

/* The service makes the board file afresh at every start of the demo: a
 * file with another inode is a new board.  Only a board the service has
 * powered up is taken, so that this tool never sets one up itself. */
bool DemoMonitor::KeepBoardAttached()
{
    // Run at the start of each board step; returns whether the simulator is attached to the file
    // that now has the board's path. Every way out with false leaves it detached, and the next
    // step tries again.
    struct stat info;
    if (stat(options_.board.c_str(), &info) != 0) {
        if (attached_)
            PanelSimulatorDetachFile();
        attached_ = false;
        return false;
    }
    // The device is compared too, since an inode number is unique only within one file system.
    if (attached_ && info.st_dev == boardDevice_ && info.st_ino == boardInode_)
        return true;
    if (attached_)
        PanelSimulatorDetachFile();
    attached_ = false;
    uint32_t magic = 0;
    const int fd = open(options_.board.c_str(), O_RDONLY | O_CLOEXEC);
    // The file must have the board's full size, and its first bytes must read as the magic number.
    // Until then the service is not done with it, and the step reports no board.
    const bool poweredUp = fd >= 0 && info.st_size >= off_t(sizeof(PanelSimBoard)) &&
                           pread(fd, &magic, sizeof magic, 0) == ssize_t(sizeof magic) && magic == kPanelSimBoardMagic;
    if (fd >= 0)
        close(fd);
    if (!poweredUp)
        return false;
    if (!PanelSimulatorAttachFile(options_.board.c_str())) {
        if (!boardRefusedSaid_)
            std::fprintf(stderr, "panel_web: cannot use the board %s: %s\n", options_.board.c_str(),
                         std::strerror(errno));
        // The attempt is repeated every 25 ms, so without this the message would fill stderr.
        boardRefusedSaid_ = true;
        return false;
    }
    attached_ = true;
    boardDevice_ = info.st_dev;
    boardInode_ = info.st_ino;
    return true;
}

void DemoMonitor::BoardStep()
{
    std::optional<bool> request;
    {
        std::lock_guard lock(buttonMutex_);
        // Takes the request and leaves none behind, holding the lock only for the swap and not
        // during the simulator calls.
        request.swap(buttonRequest_);
    }
    // The request is already taken: a press made while there is no board is dropped, not applied
    // to a board that appears later.
    if (!KeepBoardAttached()) {
        pressedSince_.reset();
        state_->Set(PublishedState::kBoard, Member("board", "{\"attached\":false}"));
        return;
    }
    // Applied before the panel is read, so this same step publishes its effect.
    if (request)
        PanelSimulatorSetButtonPressed(*request);
    const PanelView::PanelState panel = PanelView::ReadPanel();
    const auto now = Clock::now();
    // Keeps the time of the first step that saw the button down; later steps leave it alone until
    // the release clears it.
    if (panel.buttonPressed && !pressedSince_)
        pressedSince_ = now;
    else if (!panel.buttonPressed)
        pressedSince_.reset();
    // Cut to whole seconds: a button held for 2.7 seconds gives 2, so holding it changes the state
    // once a second and not at every step.
    const int held = pressedSince_ ? int(PanelView::Seconds(now - *pressedSince_).count()) : 0;
    state_->Set(PublishedState::kBoard,
                Member("board", Format("{\"attached\":true,\"lamps\":[%d,%d],\"lit\":%u,\"button\":%s,\"held\":%d}",
                                       panel.lamp[0], panel.lamp[1], unsigned(panel.litSegments),
                                       panel.buttonPressed ? "true" : "false", held)));
}

void DemoMonitor::SlowStep()
{
    const auto now = Clock::now();
    if (database_.Poll(now))
        state_->Set(PublishedState::kDatabase, Member("database", DatabaseJson()));
    commands_.Poll(nullptr);
    if (!options_.serviceLog.empty() && now >= nextServiceLog_) {
        serviceLog_.clear();
        for (const std::string &line : PanelView::LastLines(options_.serviceLog, kServiceLogLines))
            serviceLog_.push_back(PanelView::ShortLogLine(line));
        nextServiceLog_ = now + kServiceLogInterval;
    }
    // ActivityJson returns finished members, so it is not wrapped in Member as the other parts
    // are.
    state_->Set(PublishedState::kActivity, ActivityJson());
}

/* The values that drive the panel, as stored; the age of the last packet
 * is left to the page, which counts it on its own clock. */
std::string DemoMonitor::DatabaseJson()
{
    const PanelView::DatabaseState &database = database_.state();
    std::string json =
        "{\"endpoint\":" + JsonString(options_.database.text) + ",\"reachable\":" + JsonBool(database.reachable);
    if (!options_.databaseName.empty())
        json += ",\"name\":" + JsonString(options_.databaseName);
    // Without a connection the object ends here, with the error in place of the values.
    if (!database.reachable)
        return json + ",\"error\":" + JsonString(database.error) + "}";
    double age = 0;
    const bool logging = PanelView::LoggingIsActive(database, &age);
    char *end = nullptr;
    const double lastPacket = std::strtod(database.lastPacketAccess.c_str(), &end);
    json += ",\"serial\":" + JsonString(database.serial) + ",\"reachability\":" + JsonString(database.reachability) +
            ",\"vpnEnabled\":" + JsonString(database.vpnEnabled) + ",\"vpnState\":" + JsonString(database.vpnState) +
            ",\"usage\":" + JsonString(database.usage) + ",\"sdPresent\":" + JsonString(database.sdPresent) +
            ",\"sdWritable\":" + JsonString(database.sdWritable) + ",\"logging\":" + JsonBool(logging);
    // Left out when the stored text does not begin with a number, as when it is empty. strtod also
    // accepts "nan" and "inf", which JSON cannot express.
    if (end != database.lastPacketAccess.c_str() && std::isfinite(lastPacket))
        json += Format(",\"lastPacket\":%.3f", lastPacket + kAbsoluteTimeSince1970);
    return json + "}";
}

/* The helper commands, the service's log and the logger loop's switch. */
std::string DemoMonitor::ActivityJson()
{
    const auto &all = commands_.commands();
    std::string commands = "[";
    // The newest ten, oldest of them first: of 25 commands it starts at the 16th, of 3 at the
    // first. The minimum keeps the iterator from going before the beginning.
    for (auto command = all.end() - long(std::min(all.size(), kCommandsShown)); command != all.end(); ++command) {
        commands += (commands.size() > 1 ? "," : "") +
                    Format("{\"pid\":%s,\"started\":%.3f,\"ended\":%.3f,\"command\":", JsonString(command->pid).c_str(),
                           command->started, command->ended) +
                    JsonString(command->command) + ",\"note\":" + JsonString(command->note) +
                    ",\"outcome\":" + JsonString(command->outcome) + "}";
    }
    commands += "]";
    // The last two members tell the page which controls to offer: the database's only when it is
    // given as a socket path, the logging switch only with a pause file.
    return Member("commands", commands) + "," + Member("transfer", JsonString(commands_.TransferPhase())) + "," +
           Member("serviceLog", JsonStrings(serviceLog_)) + "," +
           Member("loggerPaused", JsonBool(FileExists(options_.loggerPause))) + "," +
           Member("controls", JsonBool(!options_.database.path.empty())) + "," +
           Member("loggingControl", JsonBool(!options_.loggerPause.empty()));
}

// The page's texts are only compared here; an action that is known but comes with a value not
// listed ends as an unknown control too.
bool DemoMonitor::Control(const std::string &action, const std::string &value, std::string *error)
{
    if (action == "logging" && (value == "on" || value == "off"))
        return SetLogging(value == "on", error);
    std::string usage;
    if (action == "usage" && ParseUsage(value, &usage))
        return RunCommand({"HSET", "logger.state", "usage", usage}, error);
    for (const ControlChoices &control : kControls) {
        if (action != control.action)
            continue;
        for (const ControlValue &choice : control.values)
            if (value == choice.value)
                return RunCommand(choice.command, error);
    }
    *error = "unknown control";
    return false;
}

/* The demo's logger loop writes "lastPacketAccess" every second unless
 * the pause file exists; the bar's edge stops blinking ten seconds after
 * the last packet, as on a device whose logger goes quiet. */
bool DemoMonitor::SetLogging(bool on, std::string *error)
{
    if (options_.loggerPause.empty()) {
        *error = "no logger loop to switch (--logger-pause)";
        return false;
    }
    if (on) {
        // A pause file that is already gone is no failure: the loop is running, as asked.
        if (unlink(options_.loggerPause.c_str()) != 0 && errno != ENOENT) {
            *error = std::strerror(errno);
            return false;
        }
        // Stores the present time as the last packet's, without waiting for the loop to write its
        // next one.
        return RunCommand({"HSET", "logger.state", "lastPacketAccess", AbsoluteNow()}, error);
    }
    // No O_EXCL: pausing a loop that is already paused succeeds as well.
    const int fd = open(options_.loggerPause.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    close(fd);
    // Nothing was sent to the database here, so RunCommand has not woken the poller.
    slowPoller_.Wake();
    return true;
}

// Runs one command on a connection kept from one control to the next; the lock gives it to one
// caller at a time. On success the slow poller is woken to look at the database without waiting
// for its interval.
bool DemoMonitor::RunCommand(const std::vector<std::string> &arguments, std::string *error)
{
    std::lock_guard lock(controlMutex_);
    /* A connection that broke is made again once. */
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!control_)
            control_ = ConnectRedis(options_.database, kControlTimeout, error);
        // A refused connection is not tried again; ConnectRedis has been given the error to fill.
        if (!control_)
            return false;
        RedisReplyHolder reply = Command(control_.get(), arguments);
        if (reply && reply->type != REDIS_REPLY_ERROR) {
            slowPoller_.Wake();
            return true;
        }
        *error = reply ? std::string(reply->str, reply->len) : control_->errstr;
        // Only after the error was copied, because errstr lies inside the context.
        control_.reset();
        // The server answered and refused the command, so sending it again would not help. Only a
        // missing reply, as from a connection gone stale since the last control, leads to the
        // second attempt.
        if (reply)
            return false;
    }
    return false;
}

/* ---- A device ---- */

DeviceMonitor::DeviceMonitor(Endpoint database, PublishedState *state) : database_(std::move(database)), state_(state)
{}

void DeviceMonitor::Start()
{
    state_->Set(PublishedState::kMode, Member("mode", JsonString("device")));
    poller_.Start(kDeviceInterval, [this] { Step(); });
}

// Reads the whole hash in one command and publishes it, or publishes the error. The connection is
// kept between steps.
void DeviceMonitor::Step()
{
    const auto now = Clock::now();
    std::string error;
    if (!context_ && now < nextConnect_)
        return;
    if (!context_)
        context_ = ConnectRedis(database_, kDeviceTimeout, &error);
    RedisReplyHolder reply = context_ ? Command(context_.get(), {"HGETALL", "frontPanel.info"}) : nullptr;
    std::string json = "{\"endpoint\":" + JsonString(database_.text);
    // Two failures meet here. With no reply the connection is gone: it is dropped, and the next
    // attempt waits. With an error reply it still works, so it is kept and asked again at the next
    // step.
    if (!reply || reply->type != REDIS_REPLY_ARRAY) {
        // Without a context, the error is still the one from ConnectRedis.
        if (context_)
            error = reply ? std::string(reply->str ? reply->str : "", reply->len) : context_->errstr;
        if (!reply)
            context_.reset();
        if (!context_)
            nextConnect_ = now + kDeviceRetryInterval;
        state_->Set(PublishedState::kDevice,
                    Member("device", json + ",\"reachable\":false,\"error\":" + JsonString(error) + "}"));
        return;
    }
    std::string fields = "{";
    // Names and values alternate in the reply, so it is walked in pairs; the bound keeps a name
    // without a value from being read past the end. A missing hash gives an empty array, and so a
    // reachable device with no fields.
    for (size_t i = 0; i + 1 < reply->elements; i += 2) {
        const redisReply *name = reply->element[i], *value = reply->element[i + 1];
        if (name->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING)
            continue;
        fields += (fields.size() > 1 ? "," : "") + JsonString(std::string_view(name->str, name->len)) + ":" +
                  JsonString(std::string_view(value->str, value->len));
    }
    state_->Set(PublishedState::kDevice, Member("device", json + ",\"reachable\":true,\"fields\":" + fields + "}}"));
}

} // namespace PanelWeb
