// SPDX-License-Identifier: MIT
/*
 * FleetClient.cpp - tevfleet's loop: the broker's connection with its
 * retries, the panel's state, presence and the forwarding of events.
 */
#include "FleetClient.h"

#include "FleetPayload.h"
#include "FleetSchedule.h"
#include "FleetSubscriber.h"

#include <Common/Database.h>
#include <Common/Event.h>
#include <Common/MiscDelay.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>
#include <TevLibrary/TevLibrary.h>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

/* libmosquitto refuses a shorter keep-alive. */
constexpr int kMinimumKeepalive = 5;
/* How long a try may take from the socket's connect to the broker's
 * CONNACK, and how long an orderly stop waits for its "0" to be taken. */
constexpr double kConnectTimeout = 10.0;
constexpr double kStopTimeout = 2.0;
/* The subscribed connection is tried again after 1 s, growing to 30 s. */
constexpr double kDatabaseRetryFirst = 1.0;
constexpr double kDatabaseRetryCeiling = 30.0;
/* A keep-alive's ping a little after the interval, so that libmosquitto
 * (which counts whole seconds) finds it due. */
constexpr double kPingSlack = 0.05;

// Data gives its bytes by length, so a zero byte inside does not end the text; a string goes
// through its C string. A null object, a string without a direct UTF-8 pointer and an object of
// another type all give empty text.
std::string TextOf(OBTypeRef object)
{
    if (object == nullptr)
        return {};
    if (OBGetTypeID(object) == OBDataGetTypeID()) {
        auto data = static_cast<OBDataRef>(object);
        return std::string(reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data)));
    }
    if (OBGetTypeID(object) == OBStringGetTypeID()) {
        const char *text = OBStringGetCStringPtr(static_cast<OBStringRef>(object), kOBStringEncodingUTF8);
        return text != nullptr ? text : "";
    }
    return {};
}

/* A field read as text; false when the database gave no answer. */
bool ReadField(DatabaseRef database, OBStringRef key, OBStringRef field, std::string *value)
{
    // A null reply means no answer and fails the read. kOBNull is an answer: the field is not
    // there, and the value becomes empty text.
    OBHolder<OBTypeRef> reply(DatabaseCopyTypeValue(database, key, field, OBStringGetTypeID()));
    if (!reply)
        return false;
    *value = reply.get() == kOBNull ? "" : TextOf(reply.get());
    return true;
}

// The initial values hold when the database answers but has no such field: a missing port leaves
// 8883, a missing keep-alive 60.
struct FleetConfig {
    bool enabled = false;
    std::string broker;
    int port = 8883;
    int keepalive = 60;
    std::string serial;
};

// One unanswered field fails the whole read, so that a database that is away is not taken for a
// fleet that is switched off.
bool ReadConfig(DatabaseRef database, FleetConfig *config)
{
    std::string enabled, port, keepalive;
    if (!ReadField(database, OBSTR("fleet.config"), OBSTR("enabled"), &enabled) ||
        !ReadField(database, OBSTR("fleet.config"), OBSTR("broker"), &config->broker) ||
        !ReadField(database, OBSTR("fleet.config"), OBSTR("port"), &port) ||
        !ReadField(database, OBSTR("fleet.config"), OBSTR("keepalive"), &keepalive) ||
        !ReadField(database, OBSTR("device.info"), OBSTR("serial"), &config->serial))
        return false;
    // The comparison is exact: "true" or "1" leaves the fleet disabled.
    config->enabled = enabled == "TRUE";
    if (!port.empty())
        config->port = std::atoi(port.c_str());
    // The lower limit also catches text that is no number: "3" gives 5, and "abc", which atoi
    // reads as 0, gives 5 too.
    if (!keepalive.empty())
        config->keepalive = std::max(std::atoi(keepalive.c_str()), kMinimumKeepalive);
    return true;
}

// attempt() goes from Waiting to Connecting, connected() with code 0 on to Connected, and
// linkDown() from either of these back to Waiting.
enum class Link { Waiting, Connecting, Connected };

// Holds the broker's link, the database subscription and the one event being sent. setUp() must
// succeed before run(), which loops until a signal and then calls stop() itself. No thread is
// started here: the libmosquitto callbacks run inside the library calls this class makes, so the
// members need no lock, but a callback may change link_ and inFlight_ during such a call.
class Fleet {
public:
    Fleet(const FleetOptions &options, FleetConfig config, std::string endpoint)
        : options_(options), config_(std::move(config)), subscriber_(std::move(endpoint))
    {}
    ~Fleet();

    bool setUp();
    void run();
    void stop();

private:
    // `self` is the pointer given to mosquitto_new in setUp(), so the object must stay at its
    // address while mosq_ lives.
    static void OnConnect(mosquitto *, void *self, int rc) { static_cast<Fleet *>(self)->connected(rc); }
    static void OnDisconnect(mosquitto *, void *self, int rc) { static_cast<Fleet *>(self)->linkDown(); }
    static void OnPublish(mosquitto *, void *self, int mid) { static_cast<Fleet *>(self)->published(mid); }

    std::string topic(const char *leaf) const { return "tev/" + config_.serial + "/" + leaf; }
    void log(int extra, const char *format, const std::string &text) const;

    void attempt();
    void connected(int rc);
    void linkDown();
    void published(int mid);
    bool publish(const std::string &topic, const std::string &payload, bool retain, int *mid);
    void publishState();
    void forwardNext();
    void dropInFlight();

    void serviceBroker(short revents);
    void serviceDatabase();
    void resubscribe();
    void runTimers(double now);
    double nextDeadline() const;

    FleetOptions options_;
    FleetConfig config_;
    FleetSubscriber subscriber_;
    DatabaseRef database_ = nullptr;
    mosquitto *mosq_ = nullptr;
    int signals_ = -1;
    bool stopping_ = false;
    double spreadShare_ = 0; /* of the retry window */

    Link link_ = Link::Waiting;
    // Never goes back to false; together with failures_ it tells attempt() that the library
    // already knows the broker's address.
    bool everConnected_ = false;
    bool afterLoss_ = false;
    unsigned failures_ = 0;
    double origin_ = 0;      /* the loss (or the start) the tries count from */
    double lastTry_ = 0;     /* from origin_ */
    double nextAttempt_ = 0; /* monotonic */
    double connectDeadline_ = 0;
    // Monotonic time of the last publish or keep-alive turn; the next ping is counted from it, so
    // a device that publishes often puts its ping off.
    double lastSent_ = 0;

    OBDataRef inFlight_ = nullptr; /* the event on its way, until its PUBACK */
    // -1 stands for no message, here and in offlineMid_; libmosquitto's message ids are positive.
    int inFlightMid_ = -1;
    int offlineMid_ = -1;
    bool offlineTaken_ = false;

    double databaseRetry_ = 0;
    double databaseRetryDelay_ = kDatabaseRetryFirst;
    bool databaseAway_ = false; /* said once, until it is back */
};

// Each member is checked because setUp() may have returned halfway.
Fleet::~Fleet()
{
    dropInFlight();
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
    if (database_ != nullptr)
        OBRelease(database_);
    if (signals_ >= 0)
        ::close(signals_);
}

// `format` must take exactly one string, which is why callers with nothing to insert end theirs in
// %s and pass "".
void Fleet::log(int extra, const char *format, const std::string &text) const
{
    OBLog(options_.verbosity + extra, format, text.c_str());
}

bool Fleet::setUp()
{
    database_ = DatabaseCreate(nullptr);
    OBHolder<OBStringRef> serial(OBStringCreateWithCString(nullptr, config_.serial.c_str(), kOBStringEncodingUTF8));
    spreadShare_ = FleetSpreadShare(GetDelayFactorBySerial(serial.get()), FleetSerialNextDigit(config_.serial));
    // The third argument is the object the callbacks get back as `self`; `true` asks for a clean
    // session, so the broker keeps nothing of this client between connections.
    mosq_ = mosquitto_new(config_.serial.c_str(), true, this);
    if (database_ == nullptr || mosq_ == nullptr)
        return false;
    mosquitto_connect_callback_set(mosq_, OnConnect);
    mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
    mosquitto_publish_callback_set(mosq_, OnPublish);
    std::string online = topic("online");
    // The will travels in the CONNECT packet, so it has to be set before the first attempt(). It
    // is retained, and so replaces the "1" that connected() publishes when the device vanishes.
    if (mosquitto_will_set(mosq_, online.c_str(), 1, "0", 1, true) != MOSQ_ERR_SUCCESS)
        return false;
    if (!options_.plainTcp) {
        std::string dir = options_.tlsDirectory + "/";
        int rc = mosquitto_tls_set(mosq_, (dir + "ca.crt").c_str(), nullptr, (dir + "device.crt").c_str(),
                                   (dir + "device.key").c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            OBLog(5, "tevfleet: the TLS files in %s cannot be used: %s", options_.tlsDirectory.c_str(),
                  mosquitto_strerror(rc));
            return false;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked, the two signals no longer end the process by their default action but wait to be
    // read from signals_, where poll() sees them.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0)
        return false;
    // The link is still Waiting, so the publishing at the end of resubscribe() does nothing yet. A
    // database that is away does not fail the setup either; runTimers() subscribes later.
    resubscribe();
    // The first try is due at once; the spread share counts only from the first linkDown() on.
    origin_ = nextAttempt_ = OBClockGetMonotonicTime();
    return true;
}

void Fleet::attempt()
{
    log(0, "tevfleet: connecting to %s", config_.broker + ":" + std::to_string(config_.port));
    // The reconnect call takes no address: it reuses the broker, port and keep-alive of the first
    // connect call, which is therefore made only while no try has failed and none has succeeded.
    int rc = everConnected_ || failures_ > 0
                 ? mosquitto_reconnect_async(mosq_)
                 : mosquitto_connect_async(mosq_, config_.broker.c_str(), config_.port, config_.keepalive);
    // Set before the result is looked at, since linkDown() ignores a link that is Waiting and
    // would then schedule no further try.
    link_ = Link::Connecting;
    lastTry_ = OBClockGetMonotonicTime() - origin_;
    connectDeadline_ = OBClockGetMonotonicTime() + kConnectTimeout;
    if (rc != MOSQ_ERR_SUCCESS)
        linkDown();
}

void Fleet::connected(int rc)
{
    // The socket was up but the broker's CONNACK said no; this counts as a failed try like a
    // connect that timed out.
    if (rc != 0) {
        log(1, "tevfleet: the broker refused the connection: %s", mosquitto_connack_string(rc));
        linkDown();
        return;
    }
    log(1, "tevfleet: connected to %s", config_.broker + ":" + std::to_string(config_.port));
    link_ = Link::Connected;
    everConnected_ = true;
    failures_ = 0;
    afterLoss_ = false;
    lastSent_ = OBClockGetMonotonicTime();
    // Presence goes first, then the panel's state, then the oldest stored event; later events
    // follow one by one from published().
    publish(topic("online"), "1", true, nullptr);
    publishState();
    forwardNext();
}

/* The connection ended or a try failed: the next try waits its turn. */
void Fleet::linkDown()
{
    // One lost connection can be reported twice, by the disconnect callback inside a library call
    // and again by that call's error result. The second report finds Waiting and returns, so a
    // failure is counted once.
    if (link_ == Link::Waiting)
        return;
    double now = OBClockGetMonotonicTime();
    // Only the loss of a working connection moves origin_. Failed tries leave it, so all tries of
    // one outage are counted from the same moment.
    if (link_ == Link::Connected) {
        log(1, "tevfleet: lost the broker %s", config_.broker);
        failures_ = 0;
        afterLoss_ = true;
        origin_ = now;
    } else {
        ++failures_;
    }
    link_ = Link::Waiting;
    // Only the reference is given up; the event stays in the database's list and is sent again
    // after the next connect. One whose PUBACK got lost with the connection thus reaches the
    // broker twice.
    dropInFlight();
    mosquitto_disconnect(mosq_);
    nextAttempt_ = origin_ + FleetNextTry(lastTry_, failures_, afterLoss_, spreadShare_, options_.spreadWindow);
}

// Sends at QoS 1, so the broker acknowledges each message and published() is called with its id.
// `mid` may be null when the caller does not wait for that.
bool Fleet::publish(const std::string &where, const std::string &payload, bool retain, int *mid)
{
    int rc = mosquitto_publish(mosq_, mid, where.c_str(), int(payload.size()), payload.data(), 1, retain);
    lastSent_ = OBClockGetMonotonicTime();
    return rc == MOSQ_ERR_SUCCESS;
}

void Fleet::publishState()
{
    // Nothing is lost by returning here: connected() publishes the state afresh once the link is
    // up.
    if (link_ != Link::Connected)
        return;
    const OBTypeRef command[] = {OBSTR("HGETALL"), OBSTR("frontPanel.info")};
    OBHolder<OBTypeRef> reply(TevRedisConnectionSendCommand(DatabaseGetRedisConnection(), 2, command));
    if (!reply || OBGetTypeID(reply.get()) != OBArrayGetTypeID())
        return;
    auto array = static_cast<OBArrayRef>(reply.get());
    FleetFields panel;
    // HGETALL answers with a flat array of field, value, field, value: four entries give the pairs
    // (0,1) and (2,3). An empty hash gives no pairs and is still published.
    for (OBIndex i = 0; i + 1 < OBArrayGetCount(array); i += 2) {
        panel.emplace_back(TextOf(static_cast<OBTypeRef>(OBArrayGetValueAtIndex(array, i))),
                           TextOf(static_cast<OBTypeRef>(OBArrayGetValueAtIndex(array, i + 1))));
    }
    const double unixTime = OBAbsoluteTimeGetCurrent() + kOBAbsoluteTimeIntervalSince1970;
    // Retained, so that a subscriber who comes later gets the latest state at once.
    publish(topic("state"), FleetStatePayload(config_.serial, unixTime, panel), true, nullptr);
}

/* One event on its way at a time, the oldest: the list keeps it until the
 * broker took it, so an outage loses none that the list's bound kept. */
void Fleet::forwardNext()
{
    // A call while an event is on its way may be dropped, because published() calls again after
    // the PUBACK.
    if (link_ != Link::Connected || inFlight_ != nullptr)
        return;
    OBDataRef event = nullptr;
    // With no answer or an empty list nothing is sent; the next announcement, connect or
    // resubscription asks again.
    if (!EventCopyOldest(database_, &event) || event == nullptr)
        return;
    std::string stored(reinterpret_cast<const char *>(OBDataGetBytePtr(event)), size_t(OBDataGetLength(event)));
    std::string payload = FleetEventPayload(config_.serial, stored);
    if (payload.empty()) {
        /* Not an event of ours: taken out, or it would stop the rest. */
        EventRemoveOldest(database_, event, nullptr);
        OBRelease(event);
        forwardNext();
        return;
    }
    // The reference from EventCopyOldest passes to inFlight_ and is released by dropInFlight().
    inFlight_ = event;
    // A message the library did not accept will get no PUBACK. Clearing inFlight_ lets a later
    // call send the event again instead of waiting for good.
    if (!publish(topic("events"), payload, false, &inFlightMid_))
        dropInFlight();
}

void Fleet::published(int mid)
{
    if (mid == offlineMid_) {
        offlineTaken_ = true;
        return;
    }
    // Acknowledgements of the state and presence messages arrive here as well, and are passed over
    // because their ids differ.
    if (inFlight_ == nullptr || mid != inFlightMid_)
        return;
    // Removal comes only after the PUBACK and names the exact bytes sent, so an event that took
    // the head of the list meanwhile is not removed in its place.
    EventRemoveOldest(database_, inFlight_, nullptr);
    dropInFlight();
    // Works off a backlog: with three events stored, the first PUBACK removes the first and sends
    // the second, and so on until the list is empty.
    forwardNext();
}

void Fleet::dropInFlight()
{
    if (inFlight_ != nullptr)
        OBRelease(inFlight_);
    inFlight_ = nullptr;
    inFlightMid_ = -1;
}

void Fleet::serviceBroker(short revents)
{
    int rc = MOSQ_ERR_SUCCESS;
    // An error or hang-up is also handed to the read, where the library meets the failure and
    // returns it.
    if (revents & (POLLIN | POLLERR | POLLHUP))
        rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT))
        rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS)
        linkDown();
}

/* A change announced: the panel published again, or the next event sent. */
void Fleet::serviceDatabase()
{
    std::vector<std::string> messages;
    if (!subscriber_.read(&messages)) {
        log(1, "tevfleet: lost the database's subscription%s", "");
        databaseAway_ = true;
        // A new outage starts again from the shortest delay, whatever an earlier one had grown to.
        databaseRetryDelay_ = kDatabaseRetryFirst;
        databaseRetry_ = OBClockGetMonotonicTime() + databaseRetryDelay_;
        return;
    }
    bool panel = false, events = false;
    // Announcements read together are folded: three for the panel and two for events cause one
    // publishState() and one forwardNext().
    for (const std::string &key : messages) {
        panel |= key == "frontPanel.info";
        events |= key == "fleet.events.info";
    }
    if (panel)
        publishState();
    if (events)
        forwardNext();
}

/* Subscribed again (at start, after the database was lost): everything
 * read once, since changes may have passed unannounced meanwhile. */
void Fleet::resubscribe()
{
    if (!subscriber_.connect(TextOf(kEventChannel))) {
        // Said once per outage; after a loss serviceDatabase() has already logged it and set the
        // flag.
        if (!databaseAway_)
            log(1, "tevfleet: cannot subscribe to the database's changes; trying again%s", "");
        databaseAway_ = true;
        // The current delay is used before it is doubled, so failures from the start on wait 1, 2,
        // 4, 8, 16, 30 and then 30 seconds each.
        databaseRetry_ = OBClockGetMonotonicTime() + databaseRetryDelay_;
        databaseRetryDelay_ = std::min(2 * databaseRetryDelay_, kDatabaseRetryCeiling);
        return;
    }
    databaseRetryDelay_ = kDatabaseRetryFirst;
    if (databaseAway_)
        log(1, "tevfleet: subscribed to the database's changes again%s", "");
    databaseAway_ = false;
    publishState();
    forwardNext();
}

// Handles whatever has come due. Each deadline here must also be in nextDeadline(), or poll()
// would sleep past it.
void Fleet::runTimers(double now)
{
    if (link_ == Link::Waiting && now >= nextAttempt_)
        attempt();
    else if (link_ == Link::Connecting && now >= connectDeadline_)
        linkDown();
    else if (link_ == Link::Connected && now >= lastSent_ + config_.keepalive + kPingSlack) {
        /* The keep-alive's ping: the only wake-up of a device whose panel
         * does not change. */
        lastSent_ = now;
        if (mosquitto_loop_misc(mosq_) != MOSQ_ERR_SUCCESS)
            linkDown();
    }
    // Independent of the broker's link, so both connections can be in recovery at the same time.
    if (!subscriber_.connected() && now >= databaseRetry_)
        resubscribe();
}

// The earliest moment runTimers() has work: with a keep-alive of 60 and the subscription up, a
// connected link gives 60.05 seconds after lastSent_.
double Fleet::nextDeadline() const
{
    double deadline = link_ == Link::Waiting      ? nextAttempt_
                      : link_ == Link::Connecting ? connectDeadline_
                                                  : lastSent_ + config_.keepalive + kPingSlack;
    if (!subscriber_.connected())
        deadline = std::min(deadline, databaseRetry_);
    return deadline;
}

void Fleet::run()
{
    while (!stopping_) {
        // poll() skips entries with a negative descriptor, so the places stay fixed and the
        // broker's is simply -1 while there is no socket.
        pollfd fds[3] = {{signals_, POLLIN, 0}, {subscriber_.descriptor(), POLLIN, 0}, {-1, 0, 0}};
        int socket = link_ == Link::Waiting ? -1 : mosquitto_socket(mosq_);
        // POLLOUT is asked for only with output pending; an idle socket is nearly always writable
        // and would wake the loop at once.
        if (socket >= 0)
            fds[2] = {socket, short(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        double wait = std::max(0.0, nextDeadline() - OBClockGetMonotonicTime());
        // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the deadline. The cap
        // of an hour keeps the product at 3600000, well within an int; waking early does no harm,
        // as the timers check the time themselves.
        int timeout = int(std::ceil(std::min(wait, 3600.0) * 1000));
        // After EINTR the revents are still the zeros set above, so only the timers run in that
        // turn.
        if (poll(fds, 3, timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            // Reads until the non-blocking descriptor is empty; the turn is then finished before
            // the loop ends.
            while (::read(signals_, &info, sizeof info) == ssize_t(sizeof info))
                stopping_ = true;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0)
            serviceBroker(fds[2].revents);
        if (fds[1].fd >= 0 && fds[1].revents != 0)
            serviceDatabase();
        runTimers(OBClockGetMonotonicTime());
    }
    stop();
}

/* An orderly stop says "0" itself (the will is for a device that could
 * not), waits a moment for the broker to take it, then disconnects. */
void Fleet::stop()
{
    if (link_ != Link::Connected)
        return;
    offlineTaken_ = false;
    publish(topic("online"), "0", true, &offlineMid_);
    double deadline = OBClockGetMonotonicTime() + kStopTimeout;
    // Ends when the "0" is acknowledged, the link is lost or two seconds have passed. An event's
    // PUBACK arriving meanwhile is still handled by published().
    while (!offlineTaken_ && link_ == Link::Connected && OBClockGetMonotonicTime() < deadline) {
        int socket = mosquitto_socket(mosq_);
        pollfd fd = {socket, short(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        // The added millisecond keeps a remainder below 1 ms from becoming a timeout of 0.
        if (socket < 0 || poll(&fd, 1, int((deadline - OBClockGetMonotonicTime()) * 1000) + 1) <= 0)
            break;
        serviceBroker(fd.revents);
    }
    // Set before the disconnect, so that a callback from it reaches linkDown() as Waiting and
    // schedules no new try.
    link_ = Link::Waiting;
    mosquitto_disconnect(mosq_);
    // Gives the library a chance to write what is still queued; a broker that receives the
    // DISCONNECT discards the will.
    mosquitto_loop_write(mosq_, 1);
}

} // namespace

// Returns 0 after a run and also when the fleet is disabled or has no broker; 1 when the database
// does not answer, the serial is missing or the setup fails.
int FleetRun(const FleetOptions &options)
{
    TevInitialize();
    DatabaseRef probe = nullptr;
    // Kept as text because the subscriber opens a connection of its own: a Redis connection in
    // subscribed mode does not take ordinary commands such as HGETALL.
    std::string endpoint = options.database;
    if (endpoint.empty()) {
        _DatabaseInitializeModule();
        if (_DatabaseGetEndpointName() != nullptr)
            endpoint = _DatabaseGetEndpointName();
    } else {
        const FleetEndpoint given = FleetEndpointOf(endpoint);
        OBHolder<OBStringRef> address(OBStringCreateWithCString(nullptr, given.address.c_str(), kOBStringEncodingUTF8));
        TevRedisConnectionRef connection =
            given.overUnixSocket ? TevRedisConnectionCreateConnectedToUnixSocket(nullptr, address.get())
                                 : TevRedisConnectionCreateConnectedToHost(nullptr, address.get(), given.port);
        DatabaseSetRedisConnection(connection);
        if (connection != nullptr)
            OBRelease(connection);
    }
    // Used only to read the configuration; Fleet creates its own object in setUp().
    probe = DatabaseCreate(nullptr);
    FleetConfig config;
    bool read = probe != nullptr && !endpoint.empty() && ReadConfig(probe, &config);
    if (probe != nullptr)
        OBRelease(probe);
    int status = 0;
    if (!read) {
        OBLog(5, "tevfleet: the database is not answering%s", "");
        status = 1;
    } else if (!config.enabled || config.broker.empty()) {
        OBLog(options.verbosity + 1, "tevfleet: the fleet is not enabled (fleet.config)%s", "");
    } else if (config.serial.empty()) {
        OBLog(5, "tevfleet: the device has no serial (device.info)%s", "");
        status = 1;
    } else {
        mosquitto_lib_init();
        {
            // The inner block ends the object's life, and with it mosq_, before
            // mosquitto_lib_cleanup() runs.
            Fleet fleet(options, config, endpoint);
            if (fleet.setUp())
                fleet.run();
            else
                status = 1;
        }
        mosquitto_lib_cleanup();
    }
    _DatabaseFinalizeModule();
    return status;
}
