/* SPDX-License-Identifier: MIT */
/*
 * DatabaseCommand.h - what the value and key operations of the database
 * client share: sending a command, the checked key, and the text of a reply.
 */
#ifndef COMMON_DATABASE_COMMAND_H
#define COMMON_DATABASE_COMMAND_H

#include "DatabasePrivate.h"
#include <ObelCoreFoundation/OBHolder.hpp>

#include <cstddef>

/* Sends one command given as its objects, the command name first; the
 * reply (owned) or NULL. */
template <size_t N>
inline OBTypeRef __DatabaseSend(const OBTypeRef (&arguments)[N])
{
    return __DatabaseSendCommand(int32_t(N), arguments);
}

/* "<hashCommand> key subKey" for a field of a hash, "<keyCommand> key" for
 * a plain key. */
inline OBTypeRef __DatabaseSendKeyCommand(OBStringRef hashCommand, OBStringRef keyCommand, OBStringRef key,
                                          OBStringRef subKey)
{
    if (subKey != nullptr) {
        const OBTypeRef arguments[] = {hashCommand, key, subKey};
        return __DatabaseSend(arguments);
    }
    const OBTypeRef arguments[] = {keyCommand, key};
    return __DatabaseSend(arguments);
}

/* The key an operation sends: the given one or else the object's session
 * key, or NULL when the access check refuses it (nothing may be sent). */
inline OBStringRef __DatabaseCheckedKey(DatabaseRef database, OBStringRef key, DatabaseAccess access)
{
    key = __DatabaseResolveKey(database, key);
    return __DatabaseCheckSecurityLevelForKey(database, key, access) ? key : nullptr;
}

/* A restricted object's write onto its own session record goes through a
 * script that writes only while the record keeps within
 * kDatabaseSessionFieldLimit: "EVAL script 1 key limit <arguments...>",
 * sent from one block of the default allocator.  The reply (owned) or
 * NULL; _DatabaseScriptWrote tells whether the script wrote. */
OBTypeRef _DatabaseSendBounded(OBStringRef script, OBStringRef key, const OBTypeRef *arguments, int32_t count);
bool _DatabaseScriptWrote(OBTypeRef reply);

/* Whether `object` (possibly NULL) is of the kind with that type ID. */
inline bool _ObjectIsKind(OBTypeRef object, OBTypeID typeID)
{
    return object != nullptr && OBGetTypeID(object) == typeID;
}

/* The text of a reply (borrowed): a data reply decoded as UTF-8, a string
 * reply itself.  A new string, or NULL for bytes that are not UTF-8 and for
 * every other kind of reply. */
OBStringRef __DatabaseCreateStringFromReply(OBTypeRef reply);

/* Whether a reply's text is "TRUE", compared without regard to case, as
 * the boolean reader reads it. */
bool _DatabaseReplySpellsTrue(OBTypeRef reply);

#endif
