/* The public headers compile as C, and a C program links and runs. */
#include <Common/Database.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <TevLibrary/TevLibrary.h>

#include <stdio.h>

int main(void)
{
    OBInitialize();
    OBStringRef text = OBSTR("hello");
    if (OBStringGetLength(text) != 5)
        return 1;
    OBStringRef copy = OBStringCreateWithFormat(NULL, NULL, OBSTR("%@ %d"), text, 42);
    int ok = copy != NULL && OBEqual(copy, OBSTR("hello 42"));
    OBRelease(copy);
    OBFinalize();
    if (!ok)
        return 1;
    puts("ok");
    return 0;
}
