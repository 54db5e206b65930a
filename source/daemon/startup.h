// Process start-up, the command words, and orderly shutdown.
#pragma once

// Runs the whole process (banner, configuration, client command or daemon)
// and returns the exit status.
int runProcess(int argc, char** argv);
