/* SPDX-License-Identifier: MIT */
/*
 * ChildProcesses.h - what the private world (PrivateWorld.h) and the
 * service sandbox (ServiceSandbox.h) both need of the children they run
 * in: waiting for one with a deadline, and nothing written twice.
 */
#ifndef TEST_CHILD_PROCESSES_H
#define TEST_CHILD_PROCESSES_H

#include <string>
#include <sys/types.h>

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
