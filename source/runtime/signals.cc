#include "runtime/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/log.h"

static_assert(std::atomic<bool>::is_always_lock_free, "stopRequested is written from signal context");

std::atomic<bool> stopRequested{false};

namespace {

// Signals that end the process by default, can be caught, and do not mean
// that the process itself faulted (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGSYS and SIGTRAP keep their defaults: after a fault the state is not
// worth saving). SIGINT, SIGTERM and SIGHUP are handled on their own.
const int kOtherTerminating[] = {SIGQUIT, SIGUSR1,   SIGUSR2,  SIGALRM, SIGVTALRM, SIGPROF,
                                 SIGXCPU, SIGXFSZ,   SIGIO,    SIGPWR,  SIGSTKFLT};

// Only async-signal-safe calls from here on: the interrupted thread may hold
// the stdio or log lock, so messages are formatted by hand and written raw.
void writeSignalMessage(const char* prefix, int sig, const char* suffix) {
  char buf[96];
  size_t len = 0;
  auto append = [&](const char* text) {
    size_t n = strlen(text);
    if (n > sizeof buf - len) n = sizeof buf - len;
    memcpy(buf + len, text, n);
    len += n;
  };
  append(prefix);
  char digits[12];
  size_t n = 0;
  unsigned v = sig < 0 ? 0u : static_cast<unsigned>(sig);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < sizeof digits);
  while (n > 0 && len < sizeof buf) buf[len++] = digits[--n];
  append(suffix);
  ssize_t ignored = write(STDOUT_FILENO, buf, len);
  (void)ignored;
}

// A stop interrupts the waits of the loops so that they notice it at once;
// a log reopen has no hurry and lets interrupted calls resume.
void route(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(sig, &action, nullptr);
}

}  // namespace

void onTerminationSignal(int sig) {
  int savedErrno = errno;
  if (sig == SIGINT || sig == SIGTERM) {
    writeSignalMessage("SIGINT/SIGTERM (", sig, ")\n");
  } else {
    writeSignalMessage("Stopping on signal (", sig, ")\n");
  }
  stopRequested.store(true);
  errno = savedErrno;
}

std::atomic<unsigned> hangupGeneration{0};

void onHangupSignal(int sig) {
  int savedErrno = errno;
  writeSignalMessage("SIGHUP (", sig, ")\n");
  requestLogReopen();
  hangupGeneration.fetch_add(1, std::memory_order_relaxed);
  errno = savedErrno;
}

void installHangupHandler() { route(SIGHUP, onHangupSignal, SA_RESTART); }

void installSignalHandlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  route(SIGINT, onTerminationSignal, 0);
  route(SIGTERM, onTerminationSignal, 0);
  for (int sig : kOtherTerminating) route(sig, onTerminationSignal, 0);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) route(sig, onTerminationSignal, 0);
  installHangupHandler();
}
