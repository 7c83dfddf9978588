/* SPDX-License-Identifier: MIT */
/*
 * Passwords, digests and OpenSSL errors from a C program that links only
 * our libraries, as the device's other programs do: libcrypto and
 * libcrypt are loaded by the libraries themselves when first called.
 *
 * Connects to the database at the service's endpoint, sets the password
 * "new" under "users.<method>" (prefix "password") with each method, and
 * prints what it finds, one line each:
 *
 *   random bytes: 16
 *   SHA-256 digest: 32 bytes            (or "absent")
 *   OpenSSL error: <domain> / <code> / <description>
 *   <method>: crypt value <n> bytes, old <true|false>, new <true|false>
 *
 * "old" checks the password "old", which a caller may have set before.
 * The install test runs it against the installed libraries;
 * tests/common/AbsentLibraryTests.cpp with libcrypto or libcrypt hidden.
 */
#include <Common/Database.h>
#include <Common/Misc.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <TevLibrary/TevLibrary.h>

#include <stdio.h>

static const char *Text(OBStringRef string, char *buffer, OBIndex size)
{
    if (string == NULL || !OBStringGetCString(string, buffer, size, kOBStringEncodingUTF8))
        return "(none)";
    return buffer;
}

static void PrintData(void)
{
    OBDataRef random = OBDataCreateWithRandomBytes(NULL, 16);
    printf("random bytes: %ld\n", random != NULL ? (long)OBDataGetLength(random) : -1L);
    OBDataRef digest = OBDataCreateSHA256Hash(NULL, random);
    if (digest != NULL)
        printf("SHA-256 digest: %ld bytes\n", (long)OBDataGetLength(digest));
    else
        printf("SHA-256 digest: absent\n");
    OBRelease(digest);
    OBRelease(random);
}

static void PrintOpenSSLError(void)
{
    char domain[64], description[512];
    OBErrorRef error = _ErrorCreateOpenSSLError();
    OBDictionaryRef userInfo = OBErrorCopyUserInfo(error);
    OBStringRef message = (OBStringRef)OBDictionaryGetValue(userInfo, kOBErrorDescriptionKey);
    printf("OpenSSL error: %s / %ld / %s\n", Text(OBErrorGetDomain(error), domain, sizeof domain),
           (long)OBErrorGetCode(error), Text(message, description, sizeof description));
    OBRelease(userInfo);
    OBRelease(error);
}

static void PrintPassword(DatabaseRef database, OBStringRef method)
{
    char name[64];
    OBStringRef key = OBStringCreateWithFormat(NULL, NULL, OBSTR("users.%@"), method);
    DatabaseSetPassword(database, key, OBSTR("password"), OBSTR("new"), method);
    OBDataRef crypt = DatabaseCopyDataValue(database, key, OBSTR("password.crypt"));
    printf("%s: crypt value %ld bytes, old %s, new %s\n", Text(method, name, sizeof name),
           crypt != NULL ? (long)OBDataGetLength(crypt) : -1L,
           DatabaseCheckPassword(database, key, OBSTR("password"), OBSTR("old")) ? "true" : "false",
           DatabaseCheckPassword(database, key, OBSTR("password"), OBSTR("new")) ? "true" : "false");
    OBRelease(crypt);
    OBRelease(key);
}

int main(void)
{
    OBInitialize();
    TevInitialize();
    if (!_DatabaseInitializeModule()) {
        fprintf(stderr, "passwords: no database at the service's endpoint\n");
        return 1;
    }
    PrintData();
    PrintOpenSSLError();
    DatabaseRef database = DatabaseCreate(NULL);
    PrintPassword(database, kDatabasePasswordMethodSHA256);
    PrintPassword(database, kDatabasePasswordMethodCrypt);
    PrintPassword(database, kDatabasePasswordMethodCryptMd5);
    OBRelease(database);
    _DatabaseFinalizeModule();
    OBFinalize();
    return 0;
}
