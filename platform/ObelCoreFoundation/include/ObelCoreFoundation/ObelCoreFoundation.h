/* SPDX-License-Identifier: MIT */
/* ObelCoreFoundation.h - the object library, all of it. */
#ifndef OBEL_CORE_FOUNDATION_H
#define OBEL_CORE_FOUNDATION_H

#include <ObelCoreFoundation/OBBase.h>
#include <ObelCoreFoundation/OBString.h>
#include <ObelCoreFoundation/OBData.h>
#include <ObelCoreFoundation/OBNumber.h>
#include <ObelCoreFoundation/OBArray.h>
#include <ObelCoreFoundation/OBError.h>
#include <ObelCoreFoundation/OBRunLoop.h>
#include <ObelCoreFoundation/OBStream.h>
#include <ObelCoreFoundation/OBURL.h>
#include <ObelCoreFoundation/OBLog.h>

#endif
