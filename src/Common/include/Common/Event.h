/* SPDX-License-Identifier: MIT */
/*
 * Event.h - the device's list of events, for the fleet client to forward.
 *
 * What a support engineer asks about afterwards (a button erase, a card
 * transfer, a recovery helper, the service's start and stop) is appended
 * to a bounded list in the database as it happens, each event one JSON
 * object: {"seq":N,"time":T,"event":"NAME", fields...}.  "seq" grows by
 * one per event appended on the device; "time" is the Unix time in
 * seconds.  The list keeps the kEventListBound newest events; when an
 * append goes beyond, the oldest event is replaced by (or counted into) a
 * "dropped" event at the list's head: {"seq":S,"time":T,"event":"dropped",
 * "count":C}, with the seq and time of the newest event it stands for,
 * so that seq still grows along the list.
 *
 * The list is a ".info" key: every security level may read it, no
 * restricted level may append to it or remove from it.  Every append is
 * one script on the server: no reader ever sees half an event, a seq
 * without its event or a bound overstepped.  An append also announces
 * itself on kEventChannel (the key's name as the message), as
 * EventAnnounceChange does for other keys, so that a subscriber learns of
 * it without reading the database on a timer.
 *
 * Each call returns false when the access check refuses it (nothing is
 * sent), when memory ran short or when no reply came; an append or a
 * removal that got no reply may still have been made (the connection
 * never sends a command twice).
 */
#ifndef COMMON_EVENT_H
#define COMMON_EVENT_H

#include <Common/Database.h>

OB_EXTERN_C_BEGIN

/* The list, its counter of appended events, and the channel on which
 * changes are announced. */
OB_EXPORT extern const OBStringRef kEventListKey;     /* "fleet.events.info" */
OB_EXPORT extern const OBStringRef kEventSequenceKey; /* "fleet.eventSequence.info" */
OB_EXPORT extern const OBStringRef kEventChannel;     /* "fleet.changed" */

enum { kEventListBound = 200 };

/* One field of an event: text (a JSON string) when `text` is not NULL,
 * else `number` (a JSON number; a whole number is written without
 * fraction).  Names are plain ASCII words. */
typedef struct EventField {
    const char *name;
    const char *text;
    double number;
} EventField;

/* Appends the event `name` with its `count` fields at `unixTime` (Unix
 * seconds).  True when the server appended it (*outSequence, which may be
 * NULL, then holds its seq).  False for an event whose JSON would exceed
 * kEventMaxBytes or that holds a number that is not finite. */
enum { kEventMaxBytes = 512 };
OB_EXPORT bool EventAppend(DatabaseRef database, double unixTime, const char *name,
                           const EventField *fields, int32_t count, int64_t *outSequence);

/* The oldest event: true when the server answered, with *outEvent a new
 * data object (the caller releases it), or NULL for an empty list. */
OB_EXPORT bool EventCopyOldest(DatabaseRef database, OBDataRef *outEvent);

/* Removes the oldest event if it is still `sent` (the bytes
 * EventCopyOldest gave); true when the server answered, with *outRemoved
 * (may be NULL) telling whether the list changed.  When the bound was
 * overstepped meanwhile, the "dropped" event at the head stops counting
 * what was sent: a sent event that the bound took since, or the count of
 * a sent "dropped" event that grew while it was on its way. */
OB_EXPORT bool EventRemoveOldest(DatabaseRef database, OBDataRef sent, bool *outRemoved);

/* Every event of the list, oldest first, as data objects: true when the
 * server answered, with *outEvents a new array (the caller releases it). */
OB_EXPORT bool EventCopyList(DatabaseRef database, OBArrayRef *outEvents);

/* Announces that `key` (which the object may write) changed: "PUBLISH
 * fleet.changed key", one command.  True when the server answered. */
OB_EXPORT bool EventAnnounceChange(DatabaseRef database, OBStringRef key);

OB_EXTERN_C_END

#endif
