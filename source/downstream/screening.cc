/*
 * Screens each newly accepted connection and returns one verdict, without touching the descriptor.
 * screen() takes the whitelist and trust exemption, opens a new 10-second window when one is due,
 * bumps the per-address and per-prefix attempt counts, may add or extend an entry in
 * blockedUntil_, and then hands over to finalAdmission(). finalAdmission() checks expiry, the
 * overall limit, the block, whitelistOnly and the per-address cap, in that order. Early data,
 * bind-less connections and failed binds also write blockedUntil_, through judgeEarlyData,
 * blockForMissingBinds and noteFailedBind. bindAttempts_ is the only state guarded by
 * bindAttemptLock_.
 */
#include "downstream/screening.h"

#include <arpa/inet.h>

#include <cstdint>

#include "runtime/log.h"

// The constructor installs these, so a new screener trusts both blocks until setTrustedNetworks
// replaces the list.
const std::vector<std::string> kDefaultTrustedNetworks = {"172.30.0.0/16", "172.31.0.0/16"};

// out is written only on success, and it is reset first, so an IPv6 block leaves network and mask
// at zero. Those two fields are derived for IPv4 alone, and isTrusted matches with block.
bool parseTrustedNetwork(std::string_view text, TrustedNetwork& out) {
  net::IPNetwork block;
  if (!net::parseIPNetwork(text, block)) return false;
  // A block written in IPv6 text must look like one: "::ffff:10.0.0.0/104"
  // is not taken as some IPv4 block.
  if (block.address.family == AF_INET && text.find(':') != std::string_view::npos) return false;
  out = TrustedNetwork{};
  out.block = block;
  if (block.address.family == AF_INET) {
    const uint8_t* b = block.address.bytes;
    out.network = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    // For example, /16 gives ~0 << 16 = 0xFFFF0000 and /32 gives 0xFFFFFFFF. /0 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    out.mask = block.prefixBits == 0 ? 0 : ~uint32_t{0} << (32 - block.prefixBits);
  }
  return true;
}

ConnectionScreener::ConnectionScreener(Clock& clock, IPWhitelist& whitelist, const void* logObject)
    : clock_(clock), whitelist_(whitelist), logObject_(logObject) {
  setTrustedNetworks(kDefaultTrustedNetworks);
}

void ConnectionScreener::setTrustedNetworks(const std::vector<std::string>& blocks) {
  // The list is replaced, not merged, so the defaults stop applying unless they are passed again.
  trusted_.clear();
  for (const std::string& block : blocks) {
    TrustedNetwork network;
    if (parseTrustedNetwork(block, network)) {
      trusted_.push_back(network);
    } else {
      logApplication(WARNING, logObject_, component_, "setTrustedNetworks",
                     "Ignoring invalid trusted network [%s]", block.c_str());
    }
  }
}

bool ConnectionScreener::isTrusted(std::string_view ip) const {
  net::IPAddress address;
  if (trusted_.empty() || !net::parseIPAddress(ip, address)) return false;
  for (const TrustedNetwork& n : trusted_) {
    if (net::networkContains(n.block, address)) return true;
  }
  return false;
}

bool ConnectionScreener::exemptFromCounters(const std::string& ip) {
  // Trust is computed before whitelistLock is taken, so the lock covers only the reload and the
  // lookups. A "*" entry exempts every address and logs nothing, while a listed address is logged
  // on each connection.
  bool doNotBlock = isTrusted(ip);
  std::lock_guard<std::mutex> guard(whitelist_.whitelistLock);
  // The whitelist is reloaded on every screen() call, so edits to the file take effect on the next
  // connection.
  whitelist_.loadIPWhitelist();
  if (whitelist_.ipWhitelist.count("*") != 0) return true;
  if (whitelist_.ipWhitelist.count(ip) != 0) {
    logApplication(INFO, logObject_, component_, "run",
                   "Connection from whitelisted IP - do not block [%s]", ip.c_str());
    return true;
  }
  return doNotBlock;
}

void ConnectionScreener::startWindowIfDue(uint64_t nowUs) {
  // This is an unsigned difference. A window runs kWindowUs from the first screen() after the
  // previous window lapsed, not on fixed boundaries.
  if (nowUs - windowStartUs_ < kWindowUs) return;
  windowStartUs_ = nowUs;
  // The counts are cleared rather than decremented, so ten attempts at the end of one window and
  // ten at the start of the next never block.
  attemptsPerIP_.clear();
  attemptsPerPrefix_.clear();
  // bindAttempts_ can be written from another thread, so it alone is cleared under the lock.
  // Bind-less counts therefore also restart with each window.
  std::lock_guard<std::mutex> guard(bindAttemptLock_);
  bindAttempts_.clear();
}

void ConnectionScreener::blockForExcessiveData(const std::string& ip, size_t bytesWaiting,
                                               uint64_t nowUs) {
  // try_emplace with 0 tells a new entry from an existing one, so the reason is logged only when
  // the address had no entry. Either way the end is then set to now plus 300 s, replacing whatever
  // end a flood block had.
  auto [it, inserted] = blockedUntil_.try_emplace(ip, 0);
  if (inserted) {
    logApplication(INFO, logObject_, component_, "run",
                   "Connection IP blocked due to excessive number of bytes [%s] [byte to read=%d]",
                   ip.c_str(), static_cast<int>(bytesWaiting));
  }
  it->second = nowUs + kLongBlockUs;
}

void ConnectionScreener::blockForMissingBinds(const std::string& ip, size_t bytesWaiting,
                                              uint64_t nowUs) {
  {
    std::lock_guard<std::mutex> guard(bindAttemptLock_);
    auto found = bindAttempts_.find(ip);
    // Two bind-less connections are tolerated, and a third in the window (3 >
    // kMaxBindlessConnections) blocks. The lock is released before blockedUntil_ is touched.
    if (found == bindAttempts_.end() || found->second <= kMaxBindlessConnections) return;
  }
  auto [it, inserted] = blockedUntil_.try_emplace(ip, 0);
  if (inserted) {
    logApplication(INFO, logObject_, component_, "run",
                   "Connection IP blocked due to no bind request for 3 connection attempts [%s] "
                   "[byte to read=%d]",
                   ip.c_str(), static_cast<int>(bytesWaiting));
  }
  it->second = nowUs + kLongBlockUs;
}

// The counters may block an address; what follows decides on this one
// connection. Order matters: an expired block is forgotten before the
// checks, and the overall limit comes before the block so that a flood at
// the limit is not counted against an address.
bool startsWithBindHeader(const uint8_t* data, size_t length) {
  if (length < 16) return false;
  auto u32 = [&](size_t at) {
    return (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) |
           (uint32_t(data[at + 2]) << 8) | uint32_t(data[at + 3]);
  };
  // Only the first two big-endian words, command_length and command_id, are read. The sequence
  // number and the body are ignored.
  uint32_t commandLength = u32(0);
  uint32_t commandId = u32(4);
  // Ids 1, 2 and 9 count as binds. The length must lie between 23 and 98: headers saying 30 or 40
  // pass, while 16 and 256 do not.
  bool isBind = commandId == 0x00000001 || commandId == 0x00000002 || commandId == 0x00000009;
  // system_id, password, system_type and address_range are short C strings.
  return isBind && commandLength >= 16 + 7 && commandLength <= 16 + 16 + 9 + 13 + 3 + 41;
}

ConnectionScreener::Result ConnectionScreener::screen(int fd, const std::string& ip,
                                                      size_t bytesWaiting,
                                                      size_t openConnections, bool bindFirst) {
  uint64_t now = clock_.nowUs();
  // The exemption is taken before the window opens. Exempt addresses still bump the counters; only
  // the branch below ignores them.
  bool doNotBlock = exemptFromCounters(ip);
  startWindowIfDue(now);
  int perIP = ++attemptsPerIP_[ip];
  int perPrefix = ++attemptsPerPrefix_[net::screeningPrefix(ip, kPrefixLength)];
  bool excessive = bytesWaiting > kMaxBytesWaiting && !bindFirst;

  // The counts are post-increment, so attempts 1 to 10 from an address pass and the 11th (perIP ==
  // 11) falls through. Per prefix, the 26th does.
  if (perIP < kAttemptsPerIP && perPrefix < kAttemptsPerPrefix) {
    if (excessive) blockForExcessiveData(ip, bytesWaiting, now);
  } else if (doNotBlock) {
    if (excessive) blockForExcessiveData(ip, bytesWaiting, now);
  } else {
    // The first excess blocks for 130 s from now. Each later excess in the same window adds 5 s to
    // the stored end, so the 12th and 13th attempts turn 130 s into 140 s.
    auto [it, inserted] = blockedUntil_.try_emplace(ip, now + kFloodBlockUs);
    if (!inserted) it->second += kFloodExtensionUs;
    if (excessive) blockForExcessiveData(ip, bytesWaiting, now);
  }
  // Bind-less connections only count against addresses the counters may block.
  if (!doNotBlock) blockForMissingBinds(ip, bytesWaiting, now);
  // A block set above is seen at once, so the attempt that created it is itself refused.
  return finalAdmission(fd, ip, bytesWaiting, openConnections, doNotBlock, now);
}

ConnectionScreener::Result ConnectionScreener::finalAdmission(int fd, const std::string& ip,
                                                              size_t bytesWaiting,
                                                              size_t openConnections,
                                                              bool doNotBlock, uint64_t nowUs) {
  auto blocked = blockedUntil_.find(ip);
  // The comparison is strict: a block ending exactly now still refuses, matching isBlocked.
  // Erasing blockedAttempts_ as well lets a later block log its first refusal again.
  if (blocked != blockedUntil_.end() && blocked->second < nowUs) {
    logApplication(INFO, logObject_, component_, "run",
                   "Expired blocking of connect atempts from [%s]", ip.c_str());
    blockedUntil_.erase(blocked);
    blockedAttempts_.erase(ip);
    blocked = blockedUntil_.end();
  }
  // This limit applies to exempt addresses too. It is checked before the block, so refusals at the
  // limit are not counted as blocked attempts.
  if (openConnections >= kClientConnectionLimit) {
    logApplication(WARNING, logObject_, component_, "run",
                   "Client connection limit reached. REJECTING connection - %d [%s]", fd,
                   ip.c_str());
    return kRejectClientLimit;
  }
  if (blocked != blockedUntil_.end()) {
    // Only the first refusal per block is logged, with the time left in seconds, for example
    // 130.0s.
    if (++blockedAttempts_[ip] == 1) {
      logApplication(INFO, logObject_, component_, "run", "BLOCKING connection for %.1fs - %d [%s]",
                     static_cast<double>(blocked->second - nowUs) / 1e6, fd, ip.c_str());
    }
    return kRejectBlocked;
  }
  // With whitelistOnly set, only listed or trusted addresses, or any address under "*", get past
  // here.
  if (whitelistOnly_ && !doNotBlock) {
    logApplication(WARNING, logObject_, component_, "run",
                   "IP not in whitelist. REJECTING connection - %d [%s]", fd, ip.c_str());
    return kRejectNotWhitelisted;
  }
  auto open = connectionsPerIP_.find(ip);
  int openFromIP = open == connectionsPerIP_.end() ? 0 : open->second;
  // Exempt addresses have no per-address cap. For others the count excludes this connection, so
  // with a cap of 20 the 21st open connection is denied.
  if (!whitelistOnly_ && !doNotBlock && openFromIP >= maxConnectionsPerIP_) {
    logApplication(INFO, logObject_, component_, "run", "DENYING connection - %d [%s]", fd,
                   ip.c_str());
    return kRejectPerIPLimit;
  }
  // The count grows only on admission, and connectionClosed undoes it.
  if (open == connectionsPerIP_.end()) {
    connectionsPerIP_.emplace(ip, 1);
  } else {
    ++open->second;
  }
  logApplication(INFO, logObject_, component_, "run",
                 "New SMPP connection - %d [%s] [bytes to read=%d]", fd, ip.c_str(),
                 static_cast<int>(bytesWaiting));
  return kAdmit;
}

bool ConnectionScreener::judgeEarlyData(const std::string& ip, const uint8_t* data,
                                        size_t length) {
  // The connection is kept if it sent at most 300 octets or begins with a bind header. Otherwise
  // the address gets the same 300-second block as in screen(), whether exempt or not.
  if (length <= kMaxBytesWaiting || startsWithBindHeader(data, length)) return false;
  blockForExcessiveData(ip, length, clock_.nowUs());
  return true;
}

void ConnectionScreener::connectionClosed(const std::string& ip) {
  auto it = connectionsPerIP_.find(ip);
  if (it == connectionsPerIP_.end()) return;
  // An unknown address is ignored. The entry is erased at zero, so the map holds only addresses
  // with open connections.
  if (--it->second <= 0) connectionsPerIP_.erase(it);
}

void ConnectionScreener::noteBindAttemptNotReceived(const std::string& ip) {
  std::lock_guard<std::mutex> guard(bindAttemptLock_);
  // The count lasts until the next window clears it in startWindowIfDue.
  int count = ++bindAttempts_[ip];
  logApplication(INFO, logObject_, component_, "notifyEvent_ESMEBindAttemptNotReceived",
                 "IP %s count=%d", ip.c_str(), count);
}

bool ConnectionScreener::noteFailedBind(const std::string& ip) {
  uint64_t now = clock_.nowUs();
  // One 60-second window is shared by all addresses, and when it lapses every failure count
  // restarts.
  if (now - bindFailWindowStartUs_ >= kBindFailWindowUs) {
    bindFailWindowStartUs_ = now;
    bindFailures_.clear();
  }
  // Within the budget the result still reflects any existing block, whatever its cause.
  if (++bindFailures_[ip] <= kBindFailBudget) return isBlocked(ip);
  auto [it, inserted] = blockedUntil_.try_emplace(ip, 0);
  // The reason is logged only when a block starts, meaning there was no entry or it had expired.
  // Erasing blockedAttempts_ makes the next refused connection log again. Each further failure
  // pushes the end to now plus 300 s.
  if (inserted || it->second <= now) {
    logApplication(INFO, logObject_, component_, "onBindAuthorisation",
                   "Connection IP blocked due to more than %d failed binds within %ds [%s]",
                   kBindFailBudget, static_cast<int>(kBindFailWindowUs / 1000000), ip.c_str());
    blockedAttempts_.erase(ip);
  }
  it->second = now + kLongBlockUs;
  return true;
}

bool ConnectionScreener::isBlocked(const std::string& ip) const {
  auto it = blockedUntil_.find(ip);
  // An expired entry stays in the map until finalAdmission erases it, and here it reads as not
  // blocked.
  return it != blockedUntil_.end() && it->second >= clock_.nowUs();
}

int ConnectionScreener::openConnectionsFrom(const std::string& ip) const {
  auto it = connectionsPerIP_.find(ip);
  return it == connectionsPerIP_.end() ? 0 : it->second;
}

bool ConnectionScreener::blockedUntil(const std::string& ip, uint64_t& untilUs) const {
  auto it = blockedUntil_.find(ip);
  if (it == blockedUntil_.end()) return false;
  // The entry may already have expired, so callers compare untilUs with the clock themselves.
  untilUs = it->second;
  return true;
}

int ConnectionScreener::bindAttemptCount(const std::string& ip) const {
  std::lock_guard<std::mutex> guard(bindAttemptLock_);
  auto it = bindAttempts_.find(ip);
  return it == bindAttempts_.end() ? 0 : it->second;
}
