/*
 * Namespaces.h - the pieces the private world (PrivateWorld.h) and the
 * service sandbox (ServiceSandbox.h) are both made of: entering private
 * namespaces with a fresh /tmp, and waiting for a child with a deadline.
 */
#ifndef TEST_NAMESPACES_H
#define TEST_NAMESPACES_H

#include <string>
#include <sys/types.h>

/* In a freshly forked child: unshare a mount and network namespace (plus
 * `extraFlags`, e.g. CLONE_NEWPID for the children made from here on),
 * make / a private mount tree and mount a fresh tmpfs on /tmp.  A build
 * tree that lies under /tmp is bound back at its own path, so the
 * programs under test can still be run.  With `loopback` the new
 * network's loopback is brought up.  False, with the reason, on failure. */
bool EnterPrivateNamespaces(int extraFlags, bool loopback, std::string *why);

/* The exit code; 128 + signal number for a killed process; -1 otherwise. */
int DecodeWaitStatus(int status);

/* Waits for the child `pid` and returns its status as DecodeWaitStatus
 * does.  A child still running after `timeoutSeconds` is reported on
 * standard error, with what it and its children are waiting in, and
 * killed.  -1 when waiting failed. */
int WaitForChildWithin(pid_t pid, double timeoutSeconds, const char *who);

/* Flushes stdio before a fork, so that nothing buffered is written twice. */
void FlushStandardStreams();

#endif
