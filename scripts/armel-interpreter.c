/* SPDX-License-Identifier: MIT */
/*
 * The interpreter binfmt_misc starts for an ARM program of the device
 * suite (scripts/test-armel.sh).  With the "P" flag it is given the
 * program's path, its argv[0] and its arguments, and runs the program
 * under qemu-arm with the device's CPU, the toolchain's tree as its root
 * and the sysroot's libraries, whatever environment it was started with.
 *
 * It is linked statically so that no loader of this machine reads the
 * environment on the way: an LD_PRELOAD meant for the ARM program (the
 * failing allocator of the allocation tests) would be offered to this
 * machine's loader first, which refuses a library of the other class and
 * says so on standard error.  qemu hands the preload to the program
 * instead (-E), and runs with none itself.
 *
 * Built by scripts/test-armel.sh with QEMU_ARM, TOOLCHAIN_ROOT and
 * LIBRARY_PATH defined.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("armel-interpreter: started without the program's path and name\n", stderr);
        return 127;
    }
    char **args = calloc((size_t)argc + 6, sizeof *args);
    char *preload = NULL;
    const char *given = getenv("LD_PRELOAD");
    if (args == NULL || (given != NULL && (preload = malloc(strlen(given) + sizeof "LD_PRELOAD=")) == NULL)) {
        perror("armel-interpreter");
        return 127;
    }
    int n = 0;
    args[n++] = (char *)QEMU_ARM;
    if (preload != NULL) {
        strcpy(preload, "LD_PRELOAD=");
        strcat(preload, given);
        args[n++] = (char *)"-E";
        args[n++] = preload;
    }
    args[n++] = (char *)"-0";
    args[n++] = argv[2];
    args[n++] = argv[1];
    for (int i = 3; i < argc; i++)
        args[n++] = argv[i];
    unsetenv("LD_PRELOAD");
    if (setenv("QEMU_LD_PREFIX", TOOLCHAIN_ROOT, 1) != 0 || setenv("QEMU_CPU", "arm926", 1) != 0 ||
        setenv("LD_LIBRARY_PATH", LIBRARY_PATH, 1) != 0) {
        perror("armel-interpreter");
        return 127;
    }
    execv(QEMU_ARM, args);
    perror(QEMU_ARM);
    return 127;
}
