// The trusted-address list of the downstream server, read from a plain text
// file at most every 15 seconds so that edits apply while the daemon runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "runtime/clock.h"

class IPWhitelist {
 public:
  // logObject is the address printed in log lines (the owning server); the
  // whitelist itself when null.
  explicit IPWhitelist(Clock& clock = systemClock(), const void* logObject = nullptr);

  // Rereads the file when it is named, has never been read, or was last read
  // 15 s or more ago. A file that cannot be opened changes nothing and is
  // retried on the next call. Logs every removed, then every added entry.
  // Caller holds whitelistLock.
  void loadIPWhitelist();

  // True when the list holds "*" or exactly this address text (dotted
  // quad, or the standard IPv6 form the accept path prints).
  // Caller holds whitelistLock.
  bool contains(std::string_view address) const;

 private:
  const char* const componentName_ = "SMPPServer";

 public:
  std::mutex whitelistLock;
  std::string ipWhitelistFile;                     // empty: the list is never read
  std::set<std::string, std::less<>> ipWhitelist;  // byte order
  // Steady-clock nanoseconds of the last successful read; 0 means never read.
  uint64_t whitelistLoadedAt = 0;

 private:
  Clock& clock_;
  const void* logObject_;
};

// Trims blanks, tabs, CR and LF at both ends; returns the entry the line
// holds ("*", four groups of 1-3 digits joined by dots, or an IPv6
// address), or an empty view for blank lines, comments and anything else.
std::string_view whitelistEntry(std::string_view line);

// The form an entry is kept and compared in: IPv6 addresses in their
// standard text (as peers are printed), anything else as written.
std::string whitelistKey(std::string_view entry);
