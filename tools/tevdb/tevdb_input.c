/* SPDX-License-Identifier: MIT */
/*
 * tevdb_input.c - values and names from the command line, checked in full
 * before anything reaches the database: a value the tool cannot represent
 * exactly in its type is refused, never cut or rounded into another.
 */
#include "tevdb.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Turns argument text into typed values, names and record keys, and refuses with a message what
   does not fit. TevdbParseValue picks a parser by type; the static parsers are silent and report
   by their result, so the wording of an error stays with their callers. Strings go through
   TevdbCreateText, which tells bad UTF-8 from a lack of memory, and TevdbNamedKeyParse builds on
   TevdbCreateName to add the record's key. A successful result owns its objects until the matching
   clear function releases them; after a failure the caller has nothing to release. */
typedef struct {
    const char *name;
    const char *alias;
    TevdbType type;
} TypeName;

/* The first name is the one TevdbTypeName gives back; an alias is accepted as input but not
   returned. */
static const TypeName kTypeNames[] = {
    {"text", "string", kTevdbTypeText}, {"boolean", "bool", kTevdbTypeBoolean}, {"integer", "int32", kTevdbTypeInteger},
    {"long", "int64", kTevdbTypeLong},  {"double", NULL, kTevdbTypeDouble},     {"bytes", NULL, kTevdbTypeBytes},
};

bool TevdbParseType(const char *name, TevdbType *outType)
{
    if (name == NULL) {
        *outType = kTevdbTypeText;
        return true;
    }
    for (size_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; i++) {
        const TypeName *entry = &kTypeNames[i];
        if (strcmp(name, entry->name) == 0 || (entry->alias != NULL && strcmp(name, entry->alias) == 0)) {
            *outType = entry->type;
            return true;
        }
    }
    TevdbError("unknown type '%s' (text, boolean, integer, long, double or bytes)", name);
    return false;
}

const char *TevdbTypeName(TevdbType type)
{
    for (size_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; i++) {
        if (kTypeNames[i].type == type)
            return kTypeNames[i].name;
    }
    return "?";
}

/* Decimal digits with an optional sign (hexadecimal after "0x" when
 * allowed), nothing else, within [minimum, maximum]. */
static bool ParseInteger(const char *text, bool allowHex, int64_t minimum, int64_t maximum, int64_t *outValue)
{
    const char *digits = text[0] == '-' || text[0] == '+' ? text + 1 : text;
    bool hex = allowHex && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const char *first = hex ? digits + 2 : digits;
    /* strtoll would skip leading blanks, so the characters are checked before it runs. `first`
       lies past the sign and any "0x", so "", "-" and "0x" leave it at the end of the text and are
       refused below. */
    for (const char *c = first; *c != '\0'; c++) {
        bool digit = (*c >= '0' && *c <= '9') || (hex && ((*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')));
        if (!digit)
            return false;
    }
    if (*first == '\0')
        return false;
    errno = 0;
    char *end = NULL;
    /* The sign is converted with the digits, so "-0x10" gives -16 and the smallest 64-bit value
       does not overflow on the way. Base 10 is fixed: "010" is 10, not octal 8. */
    long long value = strtoll(text, &end, hex ? 16 : 10);
    /* ERANGE needs its own test: strtoll clamps 9223372036854775808 to 9223372036854775807, which
       would pass as the maximum of a long. */
    if (errno == ERANGE || *end != '\0' || value < minimum || value > maximum)
        return false;
    *outValue = value;
    return true;
}

bool TevdbParseInt32(const char *text, const char *what, bool allowHex, int32_t *outValue)
{
    int64_t value = 0;
    /* Hexadecimal is read as a number, not as a bit pattern: 0xFFFFFFFF is 4294967295 and is
       refused, while -1 can be given as -0x1. */
    if (!ParseInteger(text, allowHex, INT32_MIN, INT32_MAX, &value)) {
        TevdbError("%s '%s' is not a 32-bit integer (%d to %d)", what, text, INT32_MIN, INT32_MAX);
        return false;
    }
    *outValue = (int32_t)value;
    return true;
}

static bool ParseBoolean(const char *text, bool *outValue)
{
    static const char *const kTrue[] = {"true", "1", "yes", "on"};
    static const char *const kFalse[] = {"false", "0", "no", "off"};
    /* One index walks both lists, so they must keep the same length. */
    for (size_t i = 0; i < sizeof kTrue / sizeof kTrue[0]; i++) {
        if (strcasecmp(text, kTrue[i]) == 0) {
            *outValue = true;
            return true;
        }
        if (strcasecmp(text, kFalse[i]) == 0) {
            *outValue = false;
            return true;
        }
    }
    return false;
}

/* Finite only: the device's readers know no infinity or NaN. */
static bool ParseDouble(const char *text, double *outValue)
{
    /* strtod would skip leading white space, so it is refused here. */
    if (text[0] == '\0' || strchr(" \t\n\v\f\r", text[0]) != NULL)
        return false;
    errno = 0;
    char *end = NULL;
    double value = strtod(text, &end);
    /* isfinite refuses "inf", "nan" and an overflow such as 1e400. ERANGE can also report
       underflow, so it counts only for large results, and a subnormal like 1e-310 is accepted. */
    if (*end != '\0' || !isfinite(value) || (errno == ERANGE && fabs(value) > 1.0))
        return false;
    *outValue = value;
    return true;
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Two hexadecimal digits a byte; "" is no bytes. */
static OBDataRef CreateBytesFromHex(const char *text)
{
    size_t length = strlen(text);
    if (length % 2 != 0)
        return NULL;
    OBMutableDataRef bytes = OBDataCreateMutable(NULL, 0);
    if (bytes == NULL)
        return NULL;
    for (size_t at = 0; at < length; at += 2) {
        int high = HexDigit(text[at]), low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0) {
            OBRelease(bytes);
            return NULL;
        }
        /* "a5" gives 10 * 16 + 5 = 165. */
        uint8_t byte = (uint8_t)(high * 16 + low);
        OBDataAppendBytes(bytes, &byte, 1);
    }
    return bytes;
}

/* Whether the bytes are UTF-8 as the object library takes it: no
 * overlong form, no surrogate, nothing beyond U+10FFFF. */
static bool IsUTF8(const unsigned char *bytes)
{
    while (*bytes != 0) {
        unsigned char lead = *bytes++;
        if (lead < 0x80)
            continue;
        /* Starting two-byte leads at 0xC2 refuses stray continuation bytes (0x80 to 0xBF) as well
           as 0xC0 and 0xC1, which could only begin overlong forms. */
        int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
        if (more < 0 || lead > 0xF4)
            return false;
        /* The mask keeps the lead's payload: 0x1F, 0x0F or 0x07 for one, two or three more bytes.
           For E2 82 AC the code goes 0x2, 0x82, 0x20AC. */
        uint32_t code = lead & (0x3F >> more);
        for (int i = 0; i < more; i++, bytes++) {
            /* The terminating zero fails this test too, so a sequence cut short is refused without
               reading past the end. */
            if ((*bytes & 0xC0) != 0x80)
                return false;
            code = code << 6 | (*bytes & 0x3Fu);
        }
        /* E0 9F BF would be 0x7FF, which fits in two bytes, so it is overlong; F4 90 80 80 would
           be 0x110000, beyond the last code point. */
        if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
    }
    return true;
}

OBStringRef TevdbCreateText(const char *text)
{
    OBStringRef string = OBStringCreateWithCString(NULL, text, kOBStringEncodingUTF8);
    /* The text is checked only after a failure, to find its cause. IsUTF8 must therefore agree
       with the string library: a text that only the library refused would be reported as a lack of
       memory. */
    if (string == NULL && IsUTF8((const unsigned char *)text))
        TevdbOutOfMemory();
    return string;
}

bool TevdbParseValue(TevdbType type, const char *text, TevdbValue *outValue)
{
    /* Zeroing first leaves the unused pointers NULL, so TevdbValueClear can run whichever type was
       parsed or failed. */
    memset(outValue, 0, sizeof *outValue);
    outValue->type = type;
    bool ok = false;
    const char *expected = "";
    switch (type) {
    case kTevdbTypeText:
        outValue->text = TevdbCreateText(text);
        ok = outValue->text != NULL;
        expected = "text in UTF-8";
        break;
    case kTevdbTypeBoolean:
        ok = ParseBoolean(text, &outValue->boolean);
        expected = "a boolean (true or false)";
        break;
    case kTevdbTypeInteger:
        ok = ParseInteger(text, false, INT32_MIN, INT32_MAX, &outValue->integer);
        expected = "a 32-bit integer (-2147483648 to 2147483647)";
        break;
    case kTevdbTypeLong:
        ok = ParseInteger(text, false, INT64_MIN, INT64_MAX, &outValue->integer);
        expected = "a 64-bit integer (-9223372036854775808 to 9223372036854775807)";
        break;
    case kTevdbTypeDouble:
        ok = ParseDouble(text, &outValue->real);
        expected = "a finite double";
        break;
    case kTevdbTypeBytes:
        outValue->bytes = CreateBytesFromHex(text);
        ok = outValue->bytes != NULL;
        expected = "bytes as hexadecimal digits, two a byte";
        break;
    }
    if (!ok && TevdbRanOutOfMemory()) {
        /* said */
    } else if (!ok && type == kTevdbTypeText) {
        /* The value is left out of this message, because its bytes are not valid UTF-8. */
        TevdbError("the value is not %s", expected);
    } else if (!ok) {
        TevdbError("value '%s' is not %s", text, expected);
    }
    if (!ok)
        TevdbValueClear(outValue);
    return ok;
}

void TevdbValueClear(TevdbValue *value)
{
    OBRelease(value->text);
    OBRelease(value->bytes);
    /* Resetting the pointers keeps a second clear from releasing the objects twice. */
    value->text = NULL;
    value->bytes = NULL;
}

OBStringRef TevdbCreateName(const char *text, const char *what)
{
    if (text[0] == '\0') {
        TevdbError("the %s is empty", what);
        return NULL;
    }
    for (const char *c = text; *c != '\0'; c++) {
        /* Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
           count as control characters. */
        if ((unsigned char)*c < 0x20 || *c == 0x7F) {
            TevdbError("the %s holds a control character", what);
            return NULL;
        }
    }
    OBStringRef name = TevdbCreateText(text);
    if (name == NULL && !TevdbRanOutOfMemory())
        TevdbError("the %s is not valid UTF-8", what);
    return name;
}

bool TevdbNamedKeyParse(const char *text, const TevdbKeyKind *kind, TevdbNamedKey *outKey)
{
    outKey->text = text;
    outKey->name = TevdbCreateName(text, kind->what);
    /* For the prefix "users." and the name "alice" the key is "users.alice". */
    outKey->key = outKey->name ? OBStringCreateWithFormat(NULL, NULL, OBSTR("%s%@"), kind->prefix, outKey->name) : NULL;
    if (outKey->key != NULL)
        return true;
    /* With a name but no key, building the key failed and nothing has been said yet; without a
       name, TevdbCreateName has already reported why. */
    if (outKey->name != NULL)
        TevdbOutOfMemory();
    OBRelease(outKey->name);
    outKey->name = NULL;
    return false;
}

void TevdbNamedKeyClear(TevdbNamedKey *key)
{
    /* `text` is left alone: it is the caller's string, not a copy. */
    OBRelease(key->name);
    OBRelease(key->key);
    key->name = NULL;
    key->key = NULL;
}

OBStringRef TevdbCreateNameOfKey(OBStringRef key, const TevdbKeyKind *kind)
{
    OBIndex prefix = (OBIndex)strlen(kind->prefix);
    /* The key must begin with the kind's prefix, which is not checked here. "users.alice" has 11
       characters and the prefix 6, so the range starts at 6 and is 5 long. */
    return OBStringCreateWithSubstring(NULL, key, OBRangeMake(prefix, OBStringGetLength(key) - prefix));
}
