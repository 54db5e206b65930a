#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr off_t kRotateBytes = 33554432;  // 32 MiB
constexpr const char* kAppLog = "application.log";
constexpr const char* kAppLogOld = "application.1.log";
constexpr const char* kAuditLog = "audit.log";
constexpr const char* kAuditLogOld = "audit.1.log";

const char* const kLevelNames[] = {"DEBUG", "FINEST", "FINE", "INFO", "WARNING", "SEVERE"};

std::atomic<int> threshold{INFO};
std::atomic<bool> applicationFile{true};

// Guards formatting, the standard-output print and both files, so that
// application.log holds the lines in the order standard output shows them.
std::mutex logLock;

// The application log stays open between lines; before each line the path is
// checked against the open file so that an external delete or rename is
// followed by a fresh file, as if the file were opened for every line.
int appFd = -1;
dev_t appDev = 0;
ino_t appIno = 0;

FILE* auditFile = nullptr;
long long auditLines = 0;

// Bumped from signal context (SIGHUP); each file remembers the generation it
// was opened in and is reopened at its next line once they differ.
static_assert(std::atomic<unsigned>::is_always_lock_free, "reopenGeneration is bumped from signal context");
std::atomic<unsigned> reopenGeneration{0};
unsigned appGeneration = 0;
unsigned auditGeneration = 0;

const char* levelName(int level) {
  if (level < DEBUG || level > SEVERE) return "";
  return kLevelNames[level];
}

void wallClock(unsigned long long& sec, unsigned long long& usec) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  sec = static_cast<unsigned long long>(tv.tv_sec);
  usec = static_cast<unsigned long long>(tv.tv_usec);
}

void closeAppFd() {
  if (appFd != -1) close(appFd);
  appFd = -1;
}

bool openAppFd() {
  appFd = open(kAppLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (appFd == -1) return false;
  struct stat st;
  if (fstat(appFd, &st) == -1) {
    closeAppFd();
    return false;
  }
  appDev = st.st_dev;
  appIno = st.st_ino;
  return true;
}

// Returns an open descriptor for application.log after the rotation rule, or
// -1 when the file cannot be opened (the line then reaches standard output only).
int appLogForWrite() {
  struct stat st;
  if (stat(kAppLog, &st) == -1 || appFd == -1 || st.st_dev != appDev || st.st_ino != appIno) {
    closeAppFd();
    if (!openAppFd()) return -1;
    if (fstat(appFd, &st) == -1) return -1;
  }
  if (st.st_size > kRotateBytes) {
    closeAppFd();
    unlink(kAppLogOld);
    rename(kAppLog, kAppLogOld);
    if (!openAppFd()) return -1;
  }
  return appFd;
}

void writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n == -1) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Formats one application line and writes it to standard output and the
// file. Called with the log lock held.
void writeApplicationLine(unsigned long long sec, unsigned long long usec, int level,
                          const void* object, const char* component, const char* function,
                          const char* message) {
  char line[1024 + 256];
  int len = snprintf(line, sizeof line, "%llu.%06llu %12p %7s %s::%s %s\n", sec, usec, object,
                     levelName(level), component, function, message);
  if (len < 0) return;
  size_t n = static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
  fwrite(line, 1, n, stdout);
  if (!applicationFile.load(std::memory_order_relaxed)) return;

  int fd = appLogForWrite();
  if (fd == -1) return;
  writeAll(fd, line, n);
}

}  // namespace

std::atomic<bool> auditEnabled{false};

void requestLogReopen() { reopenGeneration.fetch_add(1, std::memory_order_relaxed); }

void setLogLevel(int level) { threshold.store(level, std::memory_order_relaxed); }

int logLevel() { return threshold.load(std::memory_order_relaxed); }

void setApplicationLogFile(bool enabled) { applicationFile.store(enabled, std::memory_order_relaxed); }

int logLevelFromName(const char* name) {
  for (int l = DEBUG; l <= SEVERE; ++l) {
    if (std::strcmp(name, kLevelNames[l]) == 0) return l;
  }
  return INFO;
}

void logApplication(int level, const void* object, const char* component, const char* function,
                    const char* format, ...) {
  if (level < logLevel()) return;
  unsigned long long sec, usec;
  wallClock(sec, usec);

  std::lock_guard<std::mutex> guard(logLock);
  char message[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);

  unsigned generation = reopenGeneration.load(std::memory_order_relaxed);
  if (generation != appGeneration) {
    appGeneration = generation;
    closeAppFd();
    if (INFO >= logLevel()) {
      writeApplicationLine(sec, usec, INFO, nullptr, "Application", "reopenLogs", "Reopened log files");
    }
  }
  writeApplicationLine(sec, usec, level, object, component, function, message);
}

void logAudit(const void* object, const char* component, const char* function, const char* format,
              ...) {
  unsigned long long sec, usec;
  wallClock(sec, usec);

  std::lock_guard<std::mutex> guard(logLock);
  char message[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);

  unsigned generation = reopenGeneration.load(std::memory_order_relaxed);
  if (generation != auditGeneration) {
    auditGeneration = generation;
    if (auditFile != nullptr) fclose(auditFile);
    auditFile = nullptr;
  }
  if (auditFile == nullptr) {
    auditFile = fopen(kAuditLog, "ae");
    if (auditFile == nullptr) return;
  }
  if (++auditLines > 999) {
    auditLines = 0;
    struct stat st;
    if (fstat(fileno(auditFile), &st) == 0 && st.st_size > kRotateBytes) {
      fclose(auditFile);
      unlink(kAuditLogOld);
      rename(kAuditLog, kAuditLogOld);
      auditFile = fopen(kAuditLog, "ae");
      if (auditFile == nullptr) return;
    }
  }
  fprintf(auditFile, "%llu.%06llu %12p %s::%s %s\n", sec, usec, object, component, function,
          message);
  fflush(auditFile);
}

void closeAuditLog() {
  std::lock_guard<std::mutex> guard(logLock);
  if (auditFile != nullptr) {
    fclose(auditFile);
    auditFile = nullptr;
  }
}

void formatCommandLine(char (&out)[256], const TraceSource& session, const char* text,
                       const char* direction) {
  char when[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (strftime(when, sizeof when, "%F %X ", &local) == 0) when[0] = '\0';
  snprintf(out, sizeof out, "%s %s [s%06llx:%-15s:%7s:%3s] %-3s", when, direction,
           session.traceSessionId(), session.tracePeerHost(), session.traceSystemId(),
           session.traceBindType(), text);
}

void logCommand(const TraceSource& session, const char* text, const char* direction) {
  if (!session.traceOn()) return;
  char line[256];
  formatCommandLine(line, session, text, direction);
  logApplication(INFO, session.traceObject(), session.traceComponent(), "logCommand", "%s", line);
  session.traceToMonitor(line, session.traceSessionId());
}
