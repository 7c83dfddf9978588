/*
 * HelperCommand.cpp - reading, checking and starting a helper command.
 */
#include "HelperCommand.h"

#include "Frame.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <unistd.h>

namespace {

/* Why the text cannot be run as a command, or NULL when it can; fills
 * `path` when it can. */
const char *CheckCommand(OBStringRef text, char (&path)[kHelperCommandPathSize])
{
    if (text == nullptr)
        return "not UTF-8 text";
    if (OBStringGetLength(text) == 0)
        return "empty";
    if (OBStringGetFileSystemRepresentation(text, path, kHelperCommandPathSize))
        return nullptr;
    /* Run cut to the buffer, the text could name another program. */
    if (OBStringGetMaximumSizeOfFileSystemRepresentation(text) > kHelperCommandPathSize)
        return "longer than a path buffer holds";
    return "holds a NUL";
}

/* The text of the configured value; the default when there is none or no
 * reply came. */
OBStringRef CreateCommandText(OBStringRef subKey, OBStringRef defaultCommand)
{
    OBHolder<OBTypeRef> value(
        DatabaseCopyTypeValue(ConfigurationGetDatabase(), OBSTR("device.environment"), subKey, 0));
    if (!value || OBGetTypeID(value.get()) == OBNullGetTypeID())
        return static_cast<OBStringRef>(OBRetain(defaultCommand));
    return _ConfigurationCreateTextFromValue(value.get());
}

int ExecWithArguments(const HelperCommand *command, const void *argv)
{
    return HelperCommandExec(command, static_cast<const char *const *>(argv));
}

} // namespace

bool HelperCommandRead(HelperCommand *command, OBStringRef subKey, OBStringRef defaultCommand)
{
    OBHolder<OBStringRef> text(CreateCommandText(subKey, defaultCommand));
    const char *refusal = CheckCommand(text.get(), command->path);
    if (refusal != nullptr) {
        OBLog(__configurationLogLevel, "the command in device.environment/%@ cannot be run: %s", subKey, refusal);
        return false;
    }
    return true;
}

pid_t HelperCommandStart(const HelperCommand *command, const char *const argv[])
{
    return HelperCommandStartWith(command, ExecWithArguments, argv);
}

pid_t HelperCommandStartWith(const HelperCommand *command, HelperCommandChildFunction child, const void *context)
{
    pid_t pid = fork();
    if (pid == 0) {
        TevResetSignalsForExec();
        child(command, context);
        _exit(127);
    }
    return pid;
}

int HelperCommandExec(const HelperCommand *command, const char *const argv[])
{
    return execvp(command->path, const_cast<char *const *>(argv));
}
