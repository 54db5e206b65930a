// The process-wide stop request and the termination-signal handler.
#pragma once

#include <atomic>

// Set by SIGINT/SIGTERM and by a fatal accept error; never cleared.
extern std::atomic<bool> stopRequested;

// Ignores SIGPIPE and routes SIGINT and SIGTERM to onTerminationSignal.
// Installed when the accept loop begins; before that the defaults apply.
void installSignalHandlers();

void onTerminationSignal(int sig);
