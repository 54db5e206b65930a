// Process-wide logging: the application log (standard output and
// "application.log"), the audit log ("audit.log") and the session trace line.
// Every line names its writer as object address, component and function.
#pragma once

#include <atomic>
#include <cstdint>

enum LogLevel : int {
  DEBUG = 0,
  FINEST = 1,
  FINE = 2,
  INFO = 3,
  WARNING = 4,
  SEVERE = 5,
};

// Threshold: a line is written when its level is >= the threshold. Set once at
// start-up, before other threads exist; read without the lock afterwards.
void setLogLevel(int level);
int logLevel();
inline bool logEnabled(int level) { return level >= logLevel(); }

// Whether application lines also go to "application.log" (the default);
// off, they reach standard output only (a run that must write nothing).
void setApplicationLogFile(bool enabled);

// Maps a "log.level" setting to its level; unknown names give INFO.
int logLevelFromName(const char* name);

void logApplication(int level, const void* object, const char* component, const char* function,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));

// Callers test auditEnabled themselves; this writes unconditionally.
void logAudit(const void* object, const char* component, const char* function, const char* format,
              ...) __attribute__((format(printf, 4, 5)));

void closeAuditLog();

// Makes both files be reopened by name at their next line (the log rotation
// convention); the next application line is preceded by INFO "Reopened log
// files". Async-signal-safe: the SIGHUP handler calls it.
void requestLogReopen();

// The audit switch: set at start-up from "log.audit" and by the REST API;
// every writer of audit lines tests it before calling logAudit.
extern std::atomic<bool> auditEnabled;

// What a session trace line reads of its session. The SMPP session base
// implements it; logging only depends on this view.
class TraceSource {
 public:
  // False when the trace switch is off or the session is its own monitor.
  virtual bool traceOn() const = 0;
  virtual const void* traceObject() const = 0;
  virtual const char* traceComponent() const = 0;
  virtual unsigned long long traceSessionId() const = 0;
  virtual const char* tracePeerHost() const = 0;
  virtual const char* traceSystemId() const = 0;
  // "TX", "RX", "TRX", or "-" when not bound.
  virtual const char* traceBindType() const = 0;
  // Hands a finished line to an attached monitoring session, if any.
  virtual void traceToMonitor(const char* /*line*/, unsigned long long /*sessionId*/) const {}

 protected:
  ~TraceSource() = default;
};

void logCommand(const TraceSource& session, const char* text, const char* direction);

// Formats the trace line without logging it (exposed for tests).
void formatCommandLine(char (&out)[256], const TraceSource& session, const char* text,
                       const char* direction);
