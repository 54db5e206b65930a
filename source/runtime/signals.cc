#include "runtime/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

static_assert(std::atomic<bool>::is_always_lock_free, "stopRequested is written from signal context");

std::atomic<bool> stopRequested{false};

void onTerminationSignal(int sig) {
  // Only async-signal-safe calls here: the interrupted thread may hold the
  // stdio or log lock, so the message is formatted by hand and written raw.
  int savedErrno = errno;
  char buf[32] = "SIGINT/SIGTERM (";
  size_t len = 16;
  char digits[12];
  size_t n = 0;
  unsigned v = sig < 0 ? 0u : static_cast<unsigned>(sig);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < sizeof digits);
  while (n > 0) buf[len++] = digits[--n];
  buf[len++] = ')';
  buf[len++] = '\n';
  ssize_t ignored = write(STDOUT_FILENO, buf, len);
  (void)ignored;
  if (sig == SIGINT || sig == SIGTERM) stopRequested.store(true);
  errno = savedErrno;
}

void installSignalHandlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction term {};
  term.sa_handler = onTerminationSignal;
  sigemptyset(&term.sa_mask);
  sigaction(SIGINT, &term, nullptr);
  sigaction(SIGTERM, &term, nullptr);
}
