// SPDX-License-Identifier: MIT
/*
 * Every public call of the database client, with each of its allocations
 * refused in turn (AllocationFailureTable.h says what is checked).
 */
#include "AllocationFailureTable.h"

#include <Common/Event.h>
#include <Common/User.h>

namespace {

// EventRemoveOldest is handed these same bytes as the event already sent, so the list seed and
// that entry have to share one constant.
constexpr const char *kSeededEvent = R"({"seq":1,"time":1.5,"event":"service-start"})";

/* What every call finds: values of each kind, a counter, a list, a set,
 * users, and a session logged in as "users.op" (level 28). */
void SeedDataSet(AllocationFailureTest &test)
{
    // Seeding goes over the test's own connection, so it does not depend on the client calls being
    // swept. The sweep empties the server and runs this again before the reference run, before
    // each failure point and before the repeat that follows it.
    test.inspect({"SET", "text", "hello"});
    test.inspect({"HSET", "hash", "field", "world", "number", "42", "double", "2.5", "flag", "TRUE"});
    test.inspect({"SET", "count", "7"});
    test.inspect({"RPUSH", "list", "a", "b"});
    test.inspect({"SADD", "set", "m1", "m2"});
    test.inspect({"RPUSH", "fleet.events.info", kSeededEvent});
    test.inspect({"HSET", "users.guest", "username", "guest", "securityLevel", "0"});
    test.inspect({"HSET", "users.op", "username", "op", "securityLevel", "28"});
    // `authUserId` holds the full key of the user record, "users.op", not the bare user name. The
    // level 28 comes from that record; the session itself stores no level.
    test.inspect({"HSET", "session.73310000000000000000000000000000", "id", "73310000000000000000000000000000", "authUserId", "users.op"});
    // The expiry is part of what gets compared: the dump marks a key with a positive TTL as
    // "expires", so a call that lost it would show. The entry for DatabaseGetKeyExpiration also
    // reads it.
    test.inspect({"EXPIRE", "session.73310000000000000000000000000000", "604800"});
}

/* The object bound to "session.73310000000000000000000000000000" (level 28) as the one the call acts on. */
void ActAsSessionS1(AllocationFailureTest &test)
{
    // The fixture takes over the new object and releases it before it counts open allocations.
    // This runs as a prepare step, with no failure point armed, so making the object is not itself
    // swept.
    test.setSubject(DatabaseCreateWithSession(nullptr, OBSTR("73310000000000000000000000000000")));
}

/* Each method's record of the password "secret" under "pw.<method>". */
void SeedPasswordRecords(AllocationFailureTest &test)
{
    // The results are not checked here. If a record was not written, the DatabaseCheckPassword
    // entry for it would give "false" in its reference run, and the sweep stops there because
    // "false" is listed as a failure.
    DatabaseSetPassword(test.subject(), OBSTR("pw.plain"), nullptr, OBSTR("secret"), kDatabasePasswordMethodPlain);
    DatabaseSetPassword(test.subject(), OBSTR("pw.crypt"), nullptr, OBSTR("secret"), kDatabasePasswordMethodCrypt);
    DatabaseSetPassword(test.subject(), OBSTR("pw.md5"), nullptr, OBSTR("secret"), kDatabasePasswordMethodCryptMd5);
    DatabaseSetPassword(test.subject(), OBSTR("pw.sha"), nullptr, OBSTR("secret"), kDatabasePasswordMethodSHA256);
}

// Puts the binding of an object in one line. The key goes through StableKey, which turns
// "session." plus 32 hex digits into "session.<new>". That holds for the fixed ids too, which is
// why the expected failures below say "session.<new>" for sessions that were seeded.
std::string Level(DatabaseRef database)
{
    return "key=" + (DatabaseGetSessionKey(database) != nullptr ? StableKey(StringText(DatabaseGetSessionKey(database)))
                                                                : std::string("(none)")) +
           " level=" + std::to_string(DatabaseGetSecurityLevel(database));
}

// Each entry is filled in by position: name, prepare, run, failures, facts, alternatives,
// referenceIsFailure. An entry that sets the last flag therefore has to spell out the two before
// it as nullptr and {}. The literal part comes first; the loops after it add one entry per
// password key, value type and password method.
std::vector<AllocationFailureCall> DatabaseCalls()
{
    using T = AllocationFailureTest;
    // The sets hold the outcome texts a refused allocation may lead to. Unless referenceIsFailure
    // is set, the reference outcome must not be among them, or the sweep takes the reference run
    // itself for a failure and stops.
    const std::set<std::string> falseOnly = {"false"};
    const std::set<std::string> absentOnly = {"absent"};
    std::vector<AllocationFailureCall> calls = {
        /* ---- Module and object ---- */
        {"DatabaseCreate", nullptr,
         [](T &t) {
             // Only the library call sits inside armed(). The description and the release come
             // after it, with memory to spare, so a refusal cannot spoil the report of the
             // outcome.
             DatabaseRef made = t.armed([] { return DatabaseCreate(nullptr); });
             std::string outcome = made != nullptr ? Level(made) : "absent";
             // Whatever the call gave has to be released before the entry returns: the sweep then
             // compares the count of open allocations with the one at the start, and an object
             // still held would be reported as a leak.
             OBRelease(made);
             return outcome;
         },
         absentOnly},
        {"DatabaseGetTypeID", nullptr,
         [](T &t) { return std::string(t.armed([] { return DatabaseGetTypeID(); }) != 0 ? "registered" : "0"); }, {}},
        {"DatabaseGetSessionKey, DatabaseGetSecurityLevel", ActAsSessionS1,
         [](T &t) {
             // The key belongs to the database object, so it is read but not released. The entry
             // lists no failures, so a refused allocation must not change either answer.
             OBStringRef key = nullptr;
             DatabaseSecurityLevel level = 0;
             t.armedVoid([&] {
                 key = DatabaseGetSessionKey(t.subject());
                 level = DatabaseGetSecurityLevel(t.subject());
             });
             return StringText(key) + " " + std::to_string(level);
         },
         {}},
        {"DatabaseGetRedisConnection", nullptr,
         [](T &t) { return Flag(t.armed([] { return DatabaseGetRedisConnection(); }) != nullptr); }, {}},
        {"DatabasePing", nullptr,
         [](T &t) {
             // Nothing comes back to report, so the outcome is "done" whether or not the ping got
             // through. With referenceIsFailure set, the data set may then be as before or as
             // after; otherwise "done" would demand the full effect.
             t.armedVoid([&] { DatabasePing(t.subject()); });
             return std::string("done");
         },
         {}, nullptr, {}, true},
        {"DatabaseSave", nullptr,
         [](T &t) {
             bool saved = t.armed([&] { return DatabaseSave(t.subject()); });
             // Waits outside the armed part so that the background save is over before the data
             // set is read. The helper polls at most 500 times with 2 ms between, about a second
             // of sleep, and then goes on regardless.
             t.waitForBackgroundSave();
             return Flag(saved);
         },
         falseOnly},
        {"__DatabaseCheckSecurityLevelForKey", ActAsSessionS1,
         [](T &t) {
             return Flag(t.armed([&] {
                 // No failure is listed, so the verdict for this key has to be the same at each
                 // failure point: a shortage of memory may neither grant nor deny access.
                 return __DatabaseCheckSecurityLevelForKey(t.subject(), OBSTR("web.customizedViews.a"), kDatabaseAccessRead);
             }));
         },
         {}},

        /* ---- Typed values ---- */
        {"DatabaseCopyStringValue", nullptr,
         [](T &t) { return Take(t.armed([&] { return DatabaseCopyStringValue(t.subject(), OBSTR("text"), nullptr); })); },
         absentOnly},
        {"DatabaseCopyDataValue", nullptr,
         [](T &t) { return Take(t.armed([&] { return DatabaseCopyDataValue(t.subject(), OBSTR("hash"), OBSTR("field")); })); },
         absentOnly},
        {"DatabaseGetBooleanValue", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseGetBooleanValue(t.subject(), OBSTR("hash"), OBSTR("flag")); })); },
         falseOnly},
        {"DatabaseReadBooleanValue", nullptr,
         [](T &t) {
             // The answer and the value are reported apart. "no answer, value left true" is not in
             // the list, so a call that fails after writing its result is caught.
             bool value = false;
             bool read = t.armed([&] { return DatabaseReadBooleanValue(t.subject(), OBSTR("hash"), OBSTR("flag"), &value); });
             return read ? "read " + Flag(value) : std::string("no answer, value left ") + Flag(value);
         },
         {"no answer, value left false"}},
        {"DatabaseReadStringValue", nullptr,
         [](T &t) {
             // Two failures are allowed here: no answer at all, or an answer with no string in it.
             // In both the output has to stay null.
             OBStringRef value = nullptr;
             bool read = t.armed([&] { return DatabaseReadStringValue(t.subject(), OBSTR("hash"), OBSTR("field"), &value); });
             return read ? "read " + Take(value) : std::string("no answer, value left ") + Take(value);
         },
         {"no answer, value left absent", "read absent"}},
        {"DatabaseGetIntegerValue", nullptr,
         [](T &t) {
             // A bare number cannot say that the read failed, so 0 stands for failure. The seeded
             // 42 keeps the two apart; a seeded 0 would match the failure and stop the sweep.
             return std::to_string(t.armed([&] { return DatabaseGetIntegerValue(t.subject(), OBSTR("hash"), OBSTR("number")); }));
         },
         {"0"}},
        {"DatabaseGetLongValue", nullptr,
         [](T &t) {
             return std::to_string(t.armed([&] { return DatabaseGetLongValue(t.subject(), OBSTR("hash"), OBSTR("number")); }));
         },
         {"0"}},
        {"DatabaseGetDoubleValue", nullptr,
         [](T &t) {
             // The failure is built with std::to_string as well, because a zero double prints as
             // "0.000000" and not as "0".
             return std::to_string(t.armed([&] { return DatabaseGetDoubleValue(t.subject(), OBSTR("hash"), OBSTR("double")); }));
         },
         {std::to_string(0.0)}},
        /* A value too long for the readers' buffer comes as a reply object. */
        {"DatabaseCopyStringValue, a long value", [](T &t) { t.inspect({"HSET", "hash", "long", std::string(300, '7')}); },
         [](T &t) { return Take(t.armed([&] { return DatabaseCopyStringValue(t.subject(), OBSTR("hash"), OBSTR("long")); })); },
         absentOnly},
        {"DatabaseGetDoubleValue, a long value", [](T &t) { t.inspect({"SET", "long", "2.5" + std::string(300, ' ')}); },
         [](T &t) {
             // The text is "2.5" followed by 300 spaces, 303 bytes in all. The trailing spaces
             // must not turn the result into 0, since "0.000000" is the listed failure and would
             // end the sweep in the reference run.
             return std::to_string(t.armed([&] { return DatabaseGetDoubleValue(t.subject(), OBSTR("long"), nullptr); }));
         },
         {std::to_string(0.0)}},
        {"DatabaseCopyNumberValue", nullptr,
         [](T &t) { return Take(t.armed([&] { return DatabaseCopyNumberValue(t.subject(), OBSTR("hash"), OBSTR("double")); })); },
         absentOnly},
        {"DatabaseCopyTypeValue, a missing value", nullptr,
         [](T &t) {
             // The key is not seeded, yet "absent" counts as a failure. With memory to spare the
             // call is thus expected to give an object even for a missing value when the string
             // type is asked for.
             return Take(t.armed([&] { return DatabaseCopyTypeValue(t.subject(), OBSTR("missing"), nullptr, OBStringGetTypeID()); }));
         },
         absentOnly},
        {"DatabaseSetValue, a string", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseSetValue(t.subject(), OBSTR("text"), nullptr, OBSTR("changed")); })); },
         falseOnly},
        {"DatabaseSetValue, bytes in a field", nullptr,
         [](T &t) {
             // The length 3 is given because the bytes hold a NUL; without it the string would end
             // after "b". The data object is made before arming, so only the allocations of the
             // set call are refused.
             OBHolder<OBDataRef> bytes(CreateData(std::string("b\0y", 3)));
             return Flag(t.armed([&] { return DatabaseSetValue(t.subject(), OBSTR("hash"), OBSTR("field"), bytes.get()); }));
         },
         falseOnly},
        {"DatabaseSetValue on its own session record, restricted", ActAsSessionS1,
         [](T &t) {
             return Flag(t.armed([&] { return DatabaseSetValue(t.subject(), nullptr, OBSTR("note"), OBSTR("x")); }));
         },
         falseOnly},
        {"DatabaseSetBooleanValue", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseSetBooleanValue(t.subject(), OBSTR("hash"), OBSTR("flag"), false); })); },
         falseOnly},
        {"DatabaseSetIntegerValue", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseSetIntegerValue(t.subject(), OBSTR("hash"), OBSTR("number"), -3); })); },
         falseOnly},
        {"DatabaseSetLongValue", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseSetLongValue(t.subject(), OBSTR("long"), nullptr, INT64_MIN); })); },
         falseOnly},
        {"DatabaseSetDoubleValue", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseSetDoubleValue(t.subject(), OBSTR("hash"), OBSTR("double"), 1e300); })); },
         falseOnly},
        {"DatabaseSetValues", nullptr,
         [](T &t) {
             // Two fields are overwritten and one is added, in one call. A partial write, such as
             // "field" already "planet" while "number" is still 42, matches neither the data set
             // before nor the one after, and fails the sweep.
             const OBStringRef subKeys[] = {OBSTR("field"), OBSTR("number"), OBSTR("added")};
             int32_t number = 43;
             OBHolder<OBNumberRef> value(OBNumberCreate(nullptr, kOBNumberSInt32Type, &number));
             const OBTypeRef values[] = {OBSTR("planet"), value.get(), kOBBooleanTrue};
             return Flag(t.armed([&] { return DatabaseSetValues(t.subject(), OBSTR("hash"), subKeys, values, 3); }));
         },
         falseOnly},
        {"DatabaseIncrValue", nullptr,
         [](T &t) { return Take(t.armed([&] { return DatabaseIncrValue(t.subject(), OBSTR("count")); })); }, absentOnly},
        {"DatabasePushTypeValue", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabasePushTypeValue(t.subject(), OBSTR("list"), OBSTR("c")); })); },
         falseOnly},
        {"DatabaseCopyPoppedTypeValue", nullptr,
         [](T &t) { return Take(t.armed([&] { return DatabaseCopyPoppedTypeValue(t.subject(), OBSTR("list")); })); },
         absentOnly},

        /* ---- The events list ---- */
        {"EventAppend", nullptr,
         [](T &t) {
             // One field has a null text and the number 6, the other a text and 0, so both forms
             // are covered. The event time is a fixed 2.5 because list elements are compared as
             // they stand, and a clock time would differ from run to run.
             const EventField held[] = {{"held", nullptr, 6}, {"helper", "recover-ip", 0}};
             return Flag(t.armed([&] { return EventAppend(t.subject(), 2.5, "erase", held, 2, nullptr); }));
         },
         falseOnly},
        {"EventCopyOldest", nullptr,
         [](T &t) {
             // "false absent" is the only failure allowed, so a call that answers false must not
             // leave an event behind in the output.
             OBDataRef event = nullptr;
             bool copied = t.armed([&] { return EventCopyOldest(t.subject(), &event); });
             return Flag(copied) + " " + Take(event);
         },
         {"false absent"}},
        {"EventRemoveOldest", nullptr,
         [](T &t) {
             // Whether the server answered and whether the event was removed are reported apart.
             // "false true", a removal claimed without an answer, is not in the list.
             OBHolder<OBDataRef> sent(CreateData(kSeededEvent));
             bool removed = false;
             bool answered = t.armed([&] { return EventRemoveOldest(t.subject(), sent.get(), &removed); });
             return Flag(answered) + " " + Flag(removed);
         },
         {"false false"}},
        {"EventCopyList", nullptr,
         [](T &t) {
             OBArrayRef events = nullptr;
             bool copied = t.armed([&] { return EventCopyList(t.subject(), &events); });
             std::string outcome = Flag(copied) + " " + (events != nullptr ? std::to_string(OBArrayGetCount(events)) : "absent");
             if (events != nullptr)
                 OBRelease(events);
             return outcome;
         },
         {"false absent"}},
        {"EventAnnounceChange", nullptr,
         [](T &t) { return Flag(t.armed([&] { return EventAnnounceChange(t.subject(), OBSTR("frontPanel.info")); })); },
         falseOnly},

        /* ---- Keys, sets and expiry ---- */
        {"DatabaseExistsKey", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseExistsKey(t.subject(), OBSTR("hash"), OBSTR("flag")); })); },
         falseOnly},
        {"DatabaseReadKeyExists", nullptr,
         [](T &t) {
             bool exists = false;
             bool read = t.armed([&] { return DatabaseReadKeyExists(t.subject(), OBSTR("hash"), OBSTR("flag"), &exists); });
             return read ? "read " + Flag(exists) : std::string("no answer, value left ") + Flag(exists);
         },
         {"no answer, value left false"}},
        {"DatabaseDeleteKey, a key", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseDeleteKey(t.subject(), OBSTR("text"), nullptr); })); },
         falseOnly},
        {"DatabaseDeleteKey, a field", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseDeleteKey(t.subject(), OBSTR("hash"), OBSTR("flag")); })); },
         falseOnly},
        {"DatabaseSetKeyExpiration", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseSetKeyExpiration(t.subject(), OBSTR("text"), 100); })); },
         falseOnly},
        {"DatabaseGetKeyExpiration", nullptr,
         [](T &t) {
             // Redis answers TTL with -2, -1 or a count of seconds, so -7 cannot come from the
             // server. Finding it still there after a failure shows that the output was left
             // alone.
             int64_t seconds = -7;
             bool read = t.armed([&] { return DatabaseGetKeyExpiration(t.subject(), OBSTR("session.73310000000000000000000000000000"), &seconds); });
             // The seconds left run down between runs: 604800 may read as 604799 the next time. A
             // positive count is therefore reduced to "some seconds" so that outcomes can be
             // compared.
             return Flag(read) + (seconds > 0 ? " some seconds" : " " + std::to_string(seconds));
         },
         {"false -7"}},
        {"DatabaseRenameKey", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseRenameKey(t.subject(), OBSTR("text"), OBSTR("renamed")); })); },
         falseOnly},
        {"DatabaseAddToSet", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseAddToSet(t.subject(), OBSTR("set"), OBSTR("m3")); })); },
         falseOnly},
        {"DatabaseRemoveFromSet", nullptr,
         [](T &t) { return Flag(t.armed([&] { return DatabaseRemoveFromSet(t.subject(), OBSTR("set"), OBSTR("m1")); })); },
         falseOnly},
        {"DatabaseCopyListOfKeys", ActAsSessionS1,
         [](T &t) {
             // Texts sorts the keys before joining them, since the server gives them in no fixed
             // order, and releases the array. A null array reads "(none)".
             OBArrayRef keys = nullptr;
             bool listed = t.armed([&] { return DatabaseCopyListOfKeys(t.subject(), OBSTR("*"), &keys); });
             return Flag(listed) + " " + Texts(keys);
         },
         {"false (none)"}},
        {"DatabaseCopyListOfKeys, restricted, matched here",
         [](T &t) {
             // The extra keys go in over the test's own connection, where the session's limits do
             // not apply. The session object is made only after them.
             for (const char *key : {"network.config", "vpn.config", "device.info", "session.s2"})
                 t.inspect({"SET", key, "x"});
             ActAsSessionS1(t);
         },
         [](T &t) {
             OBArrayRef keys = nullptr;
             // In "network.config" the star takes "network", [a-z] the "o" and the question mark
             // the "g"; "vpn.config" matches in the same way. "device.info" and "session.s2" do
             // not match and must stay out of the list.
             bool listed = t.armed([&] { return DatabaseCopyListOfKeys(t.subject(), OBSTR("*.c[a-z]nfi?"), &keys); });
             return Flag(listed) + " " + Texts(keys);
         },
         {"false (none)"}},
        {"DatabaseCopyListOfKeys, unrestricted", nullptr,
         [](T &t) {
             OBArrayRef keys = nullptr;
             bool listed = t.armed([&] { return DatabaseCopyListOfKeys(t.subject(), OBSTR("users.*"), &keys); });
             return Flag(listed) + " " + Texts(keys);
         },
         {"false (none)"}},
        {"DatabaseCopyListOfSubKeys", nullptr,
         [](T &t) {
             OBArrayRef subKeys = nullptr;
             bool listed = t.armed([&] { return DatabaseCopyListOfSubKeys(t.subject(), OBSTR("hash"), &subKeys); });
             return Flag(listed) + " " + Texts(subKeys);
         },
         {"false (none)"}},
        {"DatabaseGetSetMembers", nullptr,
         [](T &t) {
             OBArrayRef members = nullptr;
             bool listed = t.armed([&] { return DatabaseGetSetMembers(t.subject(), OBSTR("set"), &members); });
             return Flag(listed) + " " + Texts(members);
         },
         {"false (none)"}},

        /* ---- Sessions ---- */
        {"DatabaseCreateWithSession, a given id", nullptr,
         [](T &t) {
             DatabaseRef made = t.armed([] { return DatabaseCreateWithSession(nullptr, OBSTR("73320000000000000000000000000000")); });
             std::string outcome = made != nullptr ? Level(made) : "absent";
             OBRelease(made);
             return outcome;
         },
         absentOnly, nullptr, {},
         /* Bound all the same when the record could not be written, as
          * without a server: at level 0. */
         true},
        {"DatabaseCreateWithSession, a new session", nullptr,
         [](T &t) {
             // A null id asks for a new session, whose random id differs on each run. Level prints
             // it as "session.<new>", without which no run could equal the reference.
             DatabaseRef made = t.armed([] { return DatabaseCreateWithSession(nullptr, nullptr); });
             std::string outcome = made != nullptr ? Level(made) : "absent";
             OBRelease(made);
             return outcome;
         },
         absentOnly, nullptr, {},
         /* Bound all the same when the record could not be written, as
          * without a server: at level 0. */
         true},
        {"DatabaseSetSession", [](T &t) { t.setSubject(DatabaseCreate(nullptr)); },
         [](T &t) {
             // Binding changes the object it is given, so prepare makes one for this entry alone.
             // The fixture's own object acts for many other entries and must not come out of this
             // one bound to a session.
             t.armedVoid([&] { DatabaseSetSession(t.subject(), OBSTR("73310000000000000000000000000000")); });
             return Level(t.subject());
         },
         /* Never left unrestricted: unbound at level 0 when memory ran
          * short for the key, or bound at the level of nobody logged in
          * when the session's user could not be read. */
         {"key=(none) level=0", "key=session.<new> level=0"}},
        {"DatabaseBindSession", [](T &t) { t.setSubject(DatabaseCreate(nullptr)); },
         [](T &t) {
             OBErrorRef error = nullptr;
             // WithError puts the error's description into the outcome and releases the error. The
             // failures below therefore repeat the library's descriptions word for word, and
             // rewording one there means changing it here.
             bool bound = t.armed([&] {
                 return DatabaseBindSession(t.subject(), OBSTR("73310000000000000000000000000000"), &error);
             });
             return WithError(bound, error) + " " + Level(t.subject());
         },
         /* Never unrestricted, and said: no memory for the key, or no reply
          * (bound, at level 0); or no memory for the error itself. */
         {"false error:no memory for the session key key=(none) level=0",
          "false error:no reply from the server, or no memory for it key=session.<new> level=0", "false key=(none) level=0",
          "false key=session.<new> level=0"}},
        {"DatabaseCopySessionId", ActAsSessionS1,
         [](T &t) {
             OBStringRef id = nullptr;
             bool copied = t.armed([&] { return DatabaseCopySessionId(t.subject(), &id); });
             return Flag(copied) + " " + Take(id);
         },
         {"false absent"}},
        {"DatabaseCopySessionAuthUserId", ActAsSessionS1,
         [](T &t) {
             OBStringRef userId = nullptr;
             // The error is reported with the answer, so the failures list each description that
             // may come back, as well as plain "false absent" for when no error object was given.
             OBErrorRef error = nullptr;
             bool copied = t.armed([&] { return DatabaseCopySessionAuthUserId(t.subject(), &userId, &error); });
             return WithError(copied, error) + " " + Take(userId);
         },
         {"false absent", "false error:Unable to find auth user ID absent", "false error:Unable to find user absent"}},
        {"DatabaseSetSessionAuthUserId, log in", ActAsSessionS1,
         [](T &t) {
             // The level shows which user the object stands for: users.op has 28 and users.guest
             // 0. A login that fails may leave either level, but the stored record must still be
             // whole, as before or as after.
             bool set = t.armed([&] { return DatabaseSetSessionAuthUserId(t.subject(), OBSTR("users.guest")); });
             return Flag(set) + " " + Level(t.subject());
         },
         /* Still logged in as before when the write could not be made. */
         {"false key=session.<new> level=28", "false key=session.<new> level=0"}},
        {"DatabaseSetSessionAuthUserId, log out", ActAsSessionS1,
         [](T &t) {
             // A null user id logs the session out but does not unbind the object: each listed
             // outcome still has the session key, and only the level varies.
             bool set = t.armed([&] { return DatabaseSetSessionAuthUserId(t.subject(), nullptr); });
             return Flag(set) + " " + Level(t.subject());
         },
         /* Still logged in when the field could not be removed; the level
          * of nobody logged in when the user could not be read. */
         {"false key=session.<new> level=28", "false key=session.<new> level=0", "true key=session.<new> level=28"}},

        /* ---- Password records ---- */
    };
    for (const char *key : {"pw.plain", "pw.crypt", "pw.md5", "pw.sha"}) {
        // `key` is captured by value because the sweep runs the lambda long after this loop has
        // ended. It points to a string literal, so the text is still there.
        calls.push_back({std::string("DatabaseCheckPassword, ") + key, SeedPasswordRecords,
                         [key](T &t) {
                             OBHolder<OBStringRef> name(CreateString(key));
                             return Flag(t.armed([&] { return DatabaseCheckPassword(t.subject(), name.get(), nullptr, OBSTR("secret")); }));
                         },
                         falseOnly});
    }
    // The same field, "2.5", is asked for as each type. "absent" is the failure, so with memory to
    // spare each of them, the boolean included, has to give an object.
    for (OBTypeID type : {OBTypeID(0), OBStringGetTypeID(), OBBooleanGetTypeID(), OBNumberGetTypeID()}) {
        calls.push_back({"DatabaseCopyTypeValue, type " + std::to_string(type), nullptr,
                         [type](T &t) {
                             return Take(t.armed([&] { return DatabaseCopyTypeValue(t.subject(), OBSTR("hash"), OBSTR("double"), type); }));
                         },
                         absentOnly});
    }
    /* A record is whole when it checks: the old password or the new one. */
    for (OBStringRef method : {kDatabasePasswordMethodPlain, kDatabasePasswordMethodCrypt, kDatabasePasswordMethodCryptMd5,
                               kDatabasePasswordMethodSHA256}) {
        // Every method writes to the same place, key "pw.sha" with sub key "user", whatever method
        // the seeded record there used. One facts check thus serves all four entries.
        calls.push_back({"DatabaseSetPassword, " + StringText(method), SeedPasswordRecords,
                         [method](T &t) {
                             t.armedVoid([&] {
                                 DatabaseSetPassword(t.subject(), OBSTR("pw.sha"), OBSTR("user"), OBSTR("new secret"), method);
                             });
                             return std::string("done");
                         },
                         {},
                         [](T &t) {
                             // Fields ending in "salt" or "crypt" are dumped by length alone, so
                             // 16 bytes of either read "<16 bytes>" whatever they hold. Only a
                             // real password check tells whether the new record works, and its
                             // answer becomes the last line of the data set.
                             return "new secret checks " +
                                    Flag(DatabaseCheckPassword(t.subject(), OBSTR("pw.sha"), OBSTR("user"), OBSTR("new secret")));
                         },
                         {},
                         /* It reports nothing: the record tells. */
                         true});
    }
    return calls;
}

// Adds nothing to its base but a suite name of its own in the test output.
class DatabaseAllocationFailureTest : public AllocationFailureTest {};

} // namespace

TEST_F(DatabaseAllocationFailureTest, EveryCallSurvivesEachRefusedAllocation)
{
    // The table is built here, after SetUp has run. The sweep stops after the first call that
    // fails a check, so a failure early in the table leaves the later entries untried; repair that
    // one and run again to see the rest.
    sweep("database client", DatabaseCalls(), SeedDataSet);
}
