// The process-wide stop request and the signal handlers of the daemon.
#pragma once

#include <atomic>

// Set by a terminating signal and by a fatal accept error; never cleared.
extern std::atomic<bool> stopRequested;

// Ignores SIGPIPE, routes SIGHUP to onHangupSignal and SIGINT, SIGTERM and
// every other catchable signal whose default would end the process to
// onTerminationSignal. Installed when the accept loop begins; before that the
// defaults apply, except for SIGHUP (see installHangupHandler).
void installSignalHandlers();

// Routes SIGHUP to onHangupSignal. Daemon start-up installs it first thing,
// so that a log rotation during start-up does not kill the process.
void installHangupHandler();

// Prints "SIGINT/SIGTERM (n)" for SIGINT and SIGTERM, "Stopping on signal
// (n)" for the others, and sets stopRequested: the orderly shutdown saves
// the state that a default disposition would lose.
void onTerminationSignal(int sig);

// Counts SIGHUPs; loops that hold files to re-read on a hangup (TLS
// certificates and keys) compare it with the count they last acted on.
extern std::atomic<unsigned> hangupGeneration;

// Prints "SIGHUP (1)", asks the logging facility to reopen its files
// (logrotate convention) and counts the hangup; the process goes on.
void onHangupSignal(int sig);
