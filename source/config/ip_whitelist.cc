/*
 * Reads a text file of addresses into a sorted set at most every 15 seconds. Each line is trimmed
 * and kept only if the whole line is "*", a dotted quad or an IPv6 address, and IPv6 entries are
 * stored in standard text. A reload logs removals, then additions, before swapping the new set in,
 * and contains does exact text lookups in that set.
 */
#include "config/ip_whitelist.h"

#include <fstream>

#include "runtime/log.h"
#include "runtime/net_address.h"

namespace {

constexpr uint64_t kReloadIntervalSec = 15;

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Four groups of one to three ASCII digits separated by dots, nothing else.
// The groups are not range-checked: the list compares address texts.
bool isDottedQuad(std::string_view s) {
  size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
      ++i;
      ++digits;
    }
    // A group of four or more digits fails here, as in "1000.0.0.1", and so does an empty group,
    // as in "10..0.1".
    if (digits == 0 || digits > 3) return false;
  }
  return i == s.size();
}

}  // namespace

std::string_view whitelistEntry(std::string_view line) {
  while (!line.empty() && isTrimmed(line.front())) line.remove_prefix(1);
  while (!line.empty() && isTrimmed(line.back())) line.remove_suffix(1);
  // The result is a view into the caller's text, so it must be used before that text changes;
  // loadIPWhitelist keys it inside the same loop pass.
  if (line.empty() || line.front() == '#') return {};
  if (line == "*" || isDottedQuad(line)) return line;
  if (!net::canonicalIPv6(line).empty()) return line;
  return {};
}

std::string whitelistKey(std::string_view entry) {
  std::string v6 = net::canonicalIPv6(entry);
  return v6.empty() ? std::string(entry) : v6;
}

IPWhitelist::IPWhitelist(Clock& clock, const void* logObject)
    : clock_(clock), logObject_(logObject != nullptr ? logObject : this) {}

void IPWhitelist::loadIPWhitelist() {
  if (ipWhitelistFile.empty()) return;
  uint64_t now = clock_.steadyNs();
  // A clock reading earlier than the stamp forces a reload. Integer division counts 14.999999 s as
  // 14, so that call is skipped.
  if (whitelistLoadedAt != 0 && now >= whitelistLoadedAt &&
      (now - whitelistLoadedAt) / 1000000000ULL < kReloadIntervalSec) {
    return;
  }

  std::ifstream in(ipWhitelistFile);
  // This returns before stamping the time, so an unreadable file keeps the old list and is retried
  // on the very next call.
  if (!in.is_open()) return;
  std::set<std::string, std::less<>> fresh;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view entry = whitelistEntry(line);
    if (!entry.empty()) fresh.emplace(whitelistKey(entry));
  }

  for (const std::string& old : ipWhitelist) {
    if (fresh.count(old) == 0) {
      logApplication(INFO, logObject_, componentName_, "loadIPWhitelist", "Removed IP %s",
                     old.c_str());
    }
  }
  for (const std::string& added : fresh) {
    if (ipWhitelist.count(added) == 0) {
      logApplication(INFO, logObject_, componentName_, "loadIPWhitelist", "Added IP %s",
                     added.c_str());
    }
  }
  ipWhitelist = std::move(fresh);
  whitelistLoadedAt = now;
}

bool IPWhitelist::contains(std::string_view address) const {
  return ipWhitelist.count(std::string_view("*")) != 0 || ipWhitelist.count(address) != 0;
}
