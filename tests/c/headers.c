/* SPDX-License-Identifier: MIT */
/* The public headers compile as C, and a C program links and runs. */
#include <Common/Database.h>
#include <Common/Event.h>
#include <Common/Misc.h>
#include <Common/MiscDelay.h>
#include <Common/User.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <TevLibrary/TevLibrary.h>

#include <stdio.h>

/* Folds the results of calls to the string, error, database, user, delay and event functions into
   ok, which decides between printing "ok" with status 0 and a silent status 1. Because later
   checks are joined with &&, the first failure skips the checked calls after it, while the
   releases and OBFinalize still run. */
int main(void)
{
    OBInitialize();
    OBStringRef text = OBSTR("hello");
    if (OBStringGetLength(text) != 5)
        return 1;
    OBStringRef copy = OBStringCreateWithFormat(NULL, NULL, OBSTR("%@ %d"), text, 42);
    /* The text "hello" and the number 42 give "hello 42"; the comparison reads copy, so it must
       precede the release. */
    int ok = copy != NULL && OBEqual(copy, OBSTR("hello 42"));
    OBRelease(copy);
    OBErrorRef error = _ErrorCreateApplicationError(NULL, OBSTR("x"));
    ok = ok && error != NULL && OBEqual(OBErrorGetDomain(error), kErrorApplicationDomain);
    OBRelease(error);
    DatabaseRef database = DatabaseCreate(NULL);
    ok = ok && DatabaseGetSecurityLevel(database) == kDatabaseSecurityLevelUnrestricted;
    ok = ok && !UserExists(database, OBSTR("guest"), NULL);
    DatabaseSetRedisConnection(NULL);
    /* The program's choice of no connection stands: nothing is tried. */
    ok = ok && !_DatabaseConnectModule() && _DatabaseGetEndpointName() == NULL;
    int64_t seconds = 0;
    ok = ok && !DatabaseGetKeyExpiration(database, OBSTR("guest"), &seconds);
    ok = ok && GetDelayFactorBySerial(NULL) == 0.0;
    EventField held = {"held", NULL, 7};
    /* With the connection set to NULL the append must report failure. Changing the bound from 200
       also fails the program here. */
    ok = ok && !EventAppend(database, 0, "erase", &held, 1, NULL) && kEventListBound == 200;
    OBRelease(database);
    OBFinalize();
    if (!ok)
        return 1;
    puts("ok");
    return 0;
}
