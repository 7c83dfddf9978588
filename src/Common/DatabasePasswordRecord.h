/* SPDX-License-Identifier: MIT */
/*
 * DatabasePasswordRecord.h - the fields of a password record, for a caller
 * that reads them in a step of its own (the login throttle reads them
 * together with its count) and has them compared here.
 */
#ifndef COMMON_DATABASE_PASSWORD_RECORD_H
#define COMMON_DATABASE_PASSWORD_RECORD_H

#include "DatabasePrivate.h"

#include <ObelCoreFoundation/OBHolder.hpp>

/* The names of a record's three fields under a prefix ("%@.method",
 * "%@.salt", "%@.crypt"; without one "method", "salt", "crypt"). */
struct DatabasePasswordSubKeys {
    OBHolder<OBStringRef> method, salt, crypt;
    /* False when memory ran short for a name. */
    bool complete() const { return method && salt && crypt; }
};
DatabasePasswordSubKeys _DatabasePasswordSubKeys(OBStringRef prefix);

/* The comparison of __DatabaseMatchPassword on fields already read: each
 * a reply as the server gave it (data, or the null object when missing),
 * the method also as text; NULL for a field that could not be read. */
DatabasePasswordMatch _DatabaseMatchPasswordFields(OBTypeRef method, OBTypeRef salt, OBTypeRef stored,
                                                   OBStringRef password);

#endif
