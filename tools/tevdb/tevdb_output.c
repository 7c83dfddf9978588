/* SPDX-License-Identifier: MIT */
/*
 * tevdb_output.c - what tevdb prints: values one a line for scripts, or
 * JSON (strings escaped, bytes as lower-case hexadecimal), and messages on
 * standard error.
 *
 * Text goes to a pipe or a file byte for byte, as stored.  To a terminal
 * its control characters are escaped: a stored value is anyone's who may
 * write the key, and ESC sequences in it could retitle, recolour or
 * rewrite the operator's screen, or answer back into the terminal's input.
 */
#include "tevdb.h"

#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- Messages ---- */

static void Message(const char *prefix, const char *format, va_list arguments)
{
    fprintf(stderr, "tevdb: %s", prefix);
    vfprintf(stderr, format, arguments);
    /* The newline is added here, so formats passed to TevdbError and TevdbWarning need none. */
    fputc('\n', stderr);
}

void TevdbError(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Message("", format, arguments);
    va_end(arguments);
}

/* Once set, this stays set for the rest of the run: one shortage marks the whole run as failed,
   even if later steps succeed. */
static bool __outOfMemory;

void TevdbOutOfMemory(void)
{
    if (!__outOfMemory)
        TevdbError("out of memory");
    __outOfMemory = true;
}

bool TevdbRanOutOfMemory(void)
{
    /* The parsers ask this after a NULL string, to avoid reporting a lack of memory as a bad
       value. */
    return __outOfMemory;
}

void TevdbWarning(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Message("warning: ", format, arguments);
    va_end(arguments);
}

/* Returns the buffer itself, so a call can stand directly among a message's arguments. `size` must
   be at least 1, since the terminator is written first; a NULL string or a failed conversion gives
   "". */
const char *TevdbText(OBStringRef string, char *buffer, size_t size)
{
    buffer[0] = '\0';
    OBDataRef bytes =
        string != NULL ? OBStringCreateExternalRepresentation(NULL, string, kOBStringEncodingUTF8, 0) : NULL;
    if (bytes != NULL) {
        size_t length = (size_t)OBDataGetLength(bytes);
        /* The limit counts bytes: a buffer of 512 holds at most 511 of them and the terminator. */
        if (length >= size)
            length = size - 1;
        memcpy(buffer, OBDataGetBytePtr(bytes), length);
        buffer[length] = '\0';
    }
    OBRelease(bytes);
    return buffer;
}

void TevdbReportError(TevdbContext *context, const char *subject, OBErrorRef error)
{
    /* Without an error object or a description the message still names the command and the
       subject, and ends in "failed". */
    OBStringRef description = error != NULL ? OBErrorCopyDescription(error) : NULL;
    char text[512];
    TevdbError("%s %s: %s", context->command, subject,
               description != NULL ? TevdbText(description, text, sizeof text) : "failed");
    OBRelease(description);
}

/* ---- Plain and JSON forms ---- */

static void WriteBytes(const uint8_t *bytes, size_t length)
{
    /* Written by length, so a zero byte inside the data does not end the output. */
    fwrite(bytes, 1, length, stdout);
}

static void WriteHex(OBDataRef data)
{
    /* This is the form CreateBytesFromHex reads, so printed bytes can be given back as an
       argument: the byte 10 prints as "0a". Empty data prints nothing. */
    const uint8_t *bytes = OBDataGetBytePtr(data);
    for (OBIndex i = 0; i < OBDataGetLength(data); i++)
        printf("%02x", bytes[i]);
}

static bool ToTerminal(void);

static void WriteJsonString(const uint8_t *bytes, size_t length)
{
    /* C1 controls are valid JSON as they are, but not on a terminal. */
    const bool terminal = ToTerminal();
    putchar('"');
    for (size_t i = 0; i < length; i++) {
        uint8_t c = bytes[i];
        switch (c) {
        case '"': fputs("\\\"", stdout); break;
        case '\\': fputs("\\\\", stdout); break;
        case '\n': fputs("\\n", stdout); break;
        case '\r': fputs("\\r", stdout); break;
        case '\t': fputs("\\t", stdout); break;
        default:
            if (c < 0x20 || c == 0x7F)
                printf("\\u%04x", c);
            else if (terminal && c == 0xC2 && i + 1 < length && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9F)
                printf("\\u%04x", bytes[++i]);
            else
                putchar(c); /* UTF-8 passes as it is */
        }
    }
    putchar('"');
}

static void WriteJsonText(const char *text)
{
    WriteJsonString((const uint8_t *)text, strlen(text));
}

static bool ToTerminal(void)
{
    /* -1 means not asked yet. isatty runs once and its answer serves the rest of the run, so
       standard output must not be redirected after the first write that asks. */
    static int terminal = -1;
    if (terminal < 0)
        terminal = isatty(STDOUT_FILENO);
    return terminal != 0;
}

/* "\n", "\r", "\t", "\x1b" for the other C0 bytes and DEL, "\u009b" for
 * the C1 controls (some terminals take U+009B for CSI), "\\" so that an
 * escape read on the screen is never a value's own text. */
static void WriteForTerminal(const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        uint8_t c = bytes[i];
        /* Newline, return and tab are tested before the general control range, which would
           otherwise print them as \x0a, \x0d and \x09. Doubling the backslash keeps two cases
           apart: a stored newline shows as \n, a stored backslash followed by n as \\n. */
        if (c == '\n')
            fputs("\\n", stdout);
        else if (c == '\r')
            fputs("\\r", stdout);
        else if (c == '\t')
            fputs("\\t", stdout);
        else if (c == '\\')
            fputs("\\\\", stdout);
        else if (c < 0x20 || c == 0x7F)
            printf("\\x%02x", c);
        else if (c == 0xC2 && i + 1 < length && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9F)
            printf("\\u%04x", bytes[++i]);
        else
            putchar(c);
    }
}

/* A string's UTF-8 bytes, plain or as a JSON string. */
static void WriteString(OBStringRef string, bool json)
{
    OBDataRef bytes = OBStringCreateExternalRepresentation(NULL, string, kOBStringEncodingUTF8, 0);
    if (bytes == NULL)
        TevdbOutOfMemory();
    /* If the conversion fails, an empty string is written in its place, so JSON output stays well
       formed; the noted shortage tells that the output lacks something. */
    const uint8_t *pointer = bytes != NULL ? OBDataGetBytePtr(bytes) : (const uint8_t *)"";
    size_t length = bytes != NULL ? (size_t)OBDataGetLength(bytes) : 0;
    /* JSON is tested first because WriteJsonString does its own escaping for a terminal; passing
       its output through WriteForTerminal as well would double the backslashes. */
    if (json)
        WriteJsonString(pointer, length);
    else if (ToTerminal())
        WriteForTerminal(pointer, length);
    else
        WriteBytes(pointer, length);
    OBRelease(bytes);
}

/* The shortest decimal form that reads back as the same double. */
static void WriteDouble(double value, bool json)
{
    /* JSON has no number for infinity or NaN, so there they become the strings "inf", "-inf" and
       "nan". */
    if (!isfinite(value)) {
        const char *name = isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
        if (json)
            WriteJsonText(name);
        else
            fputs(name, stdout);
        return;
    }
    char text[40];
    /* 17 significant digits are enough to read any double back unchanged, so the loop ends with a
       faithful text. 0.1 is settled at 15 digits as "0.1", while 0.1 + 0.2 needs 17:
       "0.30000000000000004". */
    for (int precision = 15; precision <= 17; precision++) {
        snprintf(text, sizeof text, "%.*g", precision, value);
        if (strtod(text, NULL) == value)
            break;
    }
    fputs(text, stdout);
}

static void WriteValue(const TevdbValue *value, bool json)
{
    switch (value->type) {
    case kTevdbTypeText: WriteString(value->text, json); break;
    case kTevdbTypeBoolean: fputs(value->boolean ? "true" : "false", stdout); break;
    case kTevdbTypeInteger:
    case kTevdbTypeLong: printf("%" PRId64, value->integer); break;
    case kTevdbTypeDouble: WriteDouble(value->real, json); break;
    case kTevdbTypeBytes:
        /* Hexadecimal digits need no escaping, so the quotes are put around them directly. */
        if (json)
            putchar('"');
        WriteHex(value->bytes);
        if (json)
            putchar('"');
        break;
    }
}

void TevdbPrintValue(const TevdbValue *value)
{
    WriteValue(value, false);
    putchar('\n');
}

/* ---- Records ---- */

void TevdbRecordBegin(TevdbRecord *record, bool json)
{
    record->json = json;
    /* The count tells FieldName whether a comma is due. A record must be begun before its first
       field and ended after the last, or the JSON braces do not match. */
    record->fields = 0;
    if (json)
        putchar('{');
}

static void FieldName(TevdbRecord *record, const char *name)
{
    if (record->json) {
        /* The comma goes before a field rather than after it, so no field has to know whether it
           is the last: two fields give {"a":1,"b":2}. */
        if (record->fields > 0)
            putchar(',');
        WriteJsonText(name);
        putchar(':');
    } else {
        printf("%s ", name);
    }
    record->fields++;
}

static void FieldEnd(TevdbRecord *record)
{
    /* In JSON nothing follows the value here; the next FieldName or TevdbRecordEnd writes what
       comes next. */
    if (!record->json)
        putchar('\n');
}

static void WriteNone(TevdbRecord *record)
{
    /* Only JSON tells a missing value from the stored text "none": the first is null, the second a
       quoted string. */
    fputs(record->json ? "null" : "none", stdout);
}

void TevdbRecordText(TevdbRecord *record, const char *name, OBStringRef value)
{
    FieldName(record, name);
    if (value != NULL)
        WriteString(value, record->json);
    else
        WriteNone(record);
    FieldEnd(record);
}

void TevdbRecordNumber(TevdbRecord *record, const char *name, int64_t value)
{
    TevdbRecordOptionalNumber(record, name, true, value);
}

void TevdbRecordOptionalNumber(TevdbRecord *record, const char *name, bool present, int64_t value)
{
    FieldName(record, name);
    if (present)
        printf("%" PRId64, value);
    else
        WriteNone(record);
    FieldEnd(record);
}

void TevdbRecordBoolean(TevdbRecord *record, const char *name, bool value)
{
    FieldName(record, name);
    fputs(value ? "true" : "false", stdout);
    FieldEnd(record);
}

void TevdbRecordValue(TevdbRecord *record, const char *name, const TevdbValue *value)
{
    FieldName(record, name);
    WriteValue(value, record->json);
    FieldEnd(record);
}

void TevdbRecordEnd(TevdbRecord *record)
{
    /* A plain record is complete after its last line. In JSON a record without fields comes out as
       {}. */
    if (record->json)
        fputs("}\n", stdout);
}

/* ---- Lists ---- */

void TevdbPrintEvents(OBArrayRef events, bool json)
{
    if (json)
        putchar('[');
    for (OBIndex i = 0; i < OBArrayGetCount(events); i++) {
        /* The array keeps ownership of its events, so nothing is released here. */
        OBDataRef event = OBArrayGetValueAtIndex(events, i);
        const uint8_t *bytes = OBDataGetBytePtr(event);
        size_t length = (size_t)OBDataGetLength(event);
        if (json) {
            if (i > 0)
                putchar(',');
            WriteJsonString(bytes, length);
        } else if (ToTerminal()) {
            WriteForTerminal(bytes, length);
        } else {
            WriteBytes(bytes, length);
        }
        if (!json)
            putchar('\n');
    }
    /* An empty array prints [] in JSON and nothing at all in the plain form. */
    if (json)
        fputs("]\n", stdout);
}

static int CompareStrings(const void *a, const void *b)
{
    /* qsort passes pointers to the elements, which are string references themselves, hence the
       extra dereference. */
    return (int)OBStringCompare(*(OBStringRef const *)a, *(OBStringRef const *)b, 0);
}

void TevdbPrintList(OBArrayRef strings, bool json)
{
    OBIndex count = OBArrayGetCount(strings);
    /* Sorting works on a table of borrowed references, so the caller's array keeps its order. The
       extra element keeps an empty list from asking calloc for zero bytes, where a NULL result
       would look like a lack of memory. */
    OBStringRef *sorted = calloc((size_t)count + 1, sizeof *sorted);
    if (sorted == NULL) {
        TevdbOutOfMemory();
        /* Nothing has been printed at this point, so a shortage leaves no half-written JSON array
           behind. */
        return;
    }
    for (OBIndex i = 0; i < count; i++)
        sorted[i] = OBArrayGetValueAtIndex(strings, i);
    qsort(sorted, (size_t)count, sizeof *sorted, CompareStrings);
    if (json)
        putchar('[');
    for (OBIndex i = 0; i < count; i++) {
        if (json && i > 0)
            putchar(',');
        WriteString(sorted[i], json);
        if (!json)
            putchar('\n');
    }
    if (json)
        fputs("]\n", stdout);
    /* Frees the table only; the strings still belong to the array. */
    free(sorted);
}
