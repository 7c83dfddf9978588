/* SPDX-License-Identifier: MIT */
/*
 * MiscDelay.h - the per-device delay factor.
 *
 * Devices that share a schedule (network updates, recovery attempts) would
 * all act in the same second; each device shifts its moments by a fraction
 * of the schedule's maximum delay, taken from its serial number so that it
 * stays the same over restarts.
 */
#ifndef COMMON_MISC_DELAY_H
#define COMMON_MISC_DELAY_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

OB_EXTERN_C_BEGIN

/* The delay factor of the device with this serial number: characters 10
 * and 11 read as a hexadecimal number the way strtol reads it (leading
 * blanks and a sign accepted, reading stops at the first non-digit, no
 * digit gives 0), divided by 256; two hexadecimal digits thus give 0 to
 * 255/256.  0 for no serial or one shorter than 12 characters.  The caller
 * keeps the serial.  Logs at level 1. */
OB_EXPORT double GetDelayFactorBySerial(OBStringRef serial);

OB_EXTERN_C_END

#endif
