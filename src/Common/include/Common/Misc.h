/* SPDX-License-Identifier: MIT */
/*
 * Misc.h - common utilities: error objects, files under lock, strings for
 * system calls, commands as a pair of streams.
 *
 * Every error object of the system has one form: the default allocator, a
 * domain string, code 0, and exactly one user-information entry,
 * kOBErrorDescriptionKey with the message.  Errors are told apart by domain
 * and message only; no errno or library code is kept apart from the text.
 *
 * Functions that can explain a failure take an optional error out-parameter
 * last; it is written only on failure, with a new error object that the
 * caller releases.  Create results belong to the caller (OBRelease).
 * Meant for one thread.
 */
#ifndef COMMON_MISC_H
#define COMMON_MISC_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

OB_EXTERN_C_BEGIN

/* "Application error" and "OpenSSL error"; constant strings, never freed. */
OB_EXPORT extern const OBStringRef kErrorApplicationDomain;
OB_EXPORT extern const OBStringRef kErrorOpenSSLDomain;

/* ---- Error objects ---- */

/* An error in kErrorApplicationDomain with the message as its description.
 * The first argument is not used; the caller keeps its message. */
OB_EXPORT OBErrorRef _ErrorCreateApplicationError(const void *ignored, OBStringRef message);
/* The same in kOBErrorDomainPOSIX. */
OB_EXPORT OBErrorRef _ErrorCreatePosixError(const void *ignored, OBStringRef message);
/* An error in kErrorOpenSSLDomain whose description is OpenSSL's text for
 * the earliest error queued in the calling thread (the text for code 0 when
 * none is queued).  Takes exactly that one error off the queue.  The first
 * call loads libcrypto (libcrypto.so.3); when it cannot be loaded, the
 * description is "OpenSSL is not available: " and the loader's reason. */
OB_EXPORT OBErrorRef _ErrorCreateOpenSSLError(void);

/* ---- Files ----
 *
 * Both helpers hold an advisory lock (flock) on the file for the call:
 * readers share it, a writer holds it alone, and a writer truncates only
 * once it holds the lock, so a reader never sees a half-written file.
 * A URL without a file-system path (or one longer than 1023 bytes) fails
 * without an error object.  Errors: "Unable to open file: <path>",
 * "Unable to lock file", "Unable to read from file", "Unable to truncate
 * file", "Unable to write to file", "End of file reached". */

/* A new data object with the whole file, or NULL. */
OB_EXPORT OBDataRef _URLReadData(OBURLRef url, OBErrorRef *error);
/* Creates the file if missing (mode 0644 less the umask); appends, or
 * replaces the contents.  True when every byte was written. */
OB_EXPORT bool _URLWriteData(OBURLRef url, OBDataRef data, bool append, OBErrorRef *error);

/* ---- Strings ---- */

/* The body of a JSON string for `length` bytes of text, quotes left out:
 * a double quote and a backslash escaped with a backslash, the control
 * characters and DEL as six-character escapes (backslash, "u", four
 * lower-case hex digits), every other byte as it is (UTF-8 passes
 * through).  Writes at most `capacity` bytes to `out` (which may be NULL
 * when `capacity` is 0) and returns the length of the whole body, as
 * snprintf does: a result above `capacity` means the room was short and
 * `out` holds a part.  Allocates nothing. */
OB_EXPORT size_t MiscJSONEscape(const char *text, size_t length, char *out, size_t capacity);

/* The URL's file-system path, resolved against its base, or NULL. */
OB_EXPORT OBStringRef _URLCreateStringWithFileSystemRepresentation(OBAllocatorRef allocator,
                                                                   OBURLRef url);
/* A string with the same text whose UTF-8 text OBStringGetCStringPtr gives
 * without conversion: the string itself, retained, when it already does.
 * NULL when the string has no C string form (it holds U+0000). */
OB_EXPORT OBStringRef _StringCreateCStringCopy(OBAllocatorRef allocator, OBStringRef string);

/* ---- Commands ---- */

/* Runs `command` (looked up in PATH as execvp does) in a child process
 * with `arguments` (strings, the program's name first) as its whole
 * argument vector.  The read stream delivers the child's standard output,
 * the write stream feeds its standard input; its standard error goes to
 * /dev/null.  Each out-parameter may be NULL.  The child is not waited
 * for: the caller reaps it.  A command that cannot be run ends with status
 * 127.  False (nothing started, nothing left open) when the pipes, the
 * process or the argument texts cannot be made. */
OB_EXPORT bool _StreamCreateByExecutingCommand(OBStringRef command, OBArrayRef arguments,
                                               OBReadStreamRef *readStream,
                                               OBWriteStreamRef *writeStream, int32_t *pid);
/* Everything the stream delivers up to its end, or NULL when a read fails. */
OB_EXPORT OBDataRef _StreamCreateData(OBReadStreamRef stream);

OB_EXTERN_C_END

#endif
