/* SPDX-License-Identifier: MIT */
/*
 * FloorDatabase.h - the floor program's reads of the configuration
 * database (bench/Floor.cpp), in two builds: with raw hiredis
 * (FloorHiredis.cpp) and with no client library at all (FloorRaw.cpp).
 */
#pragma once

#include <cstddef>

struct FloorDatabase;

/* A connection to the service's own endpoint ("/tmp/redis.sock", else
 * 127.0.0.1:6379), or nullptr. */
FloorDatabase *FloorDatabaseConnect();
void FloorDatabaseClose(FloorDatabase *database);

/* The text of a hash field into `text` (empty when missing); false
 * without a reply. */
bool FloorDatabaseReadField(FloorDatabase *database, const char *key, const char *field, char *text,
                            size_t size);
