// Admission of freshly accepted ESME connections: flood counters over
// 10-second windows, timed blocks, the connection cap per address and in
// all, the whitelist and the trusted networks.
//
// The screener decides; it never touches the descriptor. The server passes
// it what it knows about a new connection (address text, octets already
// waiting, connections open in all) and closes the descriptor unless the
// answer is kAdmit. Blocks are only looked at when their address connects
// again: there is no timer.
//
// Threads: screen() and connectionClosed() belong to the server loop. The
// bind-attempt counts are also written by whoever reports a connection that
// ended without a bind, so they have their own lock; the whitelist is read
// under its own whitelistLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/ip_whitelist.h"
#include "runtime/clock.h"
#include "runtime/net_address.h"

// One trusted block. For an IPv4 block network and mask hold it in host
// byte order (address & mask == network); block holds either family.
struct TrustedNetwork {
  uint32_t network = 0;
  uint32_t mask = 0;
  net::IPNetwork block;
};

// Default of "smpp.trusted_networks".
extern const std::vector<std::string> kDefaultTrustedNetworks;

// "a.b.c.d/n" (n 0..32), an IPv6 block "v6/n" (n 0..128), or a bare
// address (all of it). Host bits beyond the prefix are dropped. False for
// anything else.
bool parseTrustedNetwork(std::string_view text, TrustedNetwork& out);

// True when data starts with a plausible header of bind_transmitter,
// bind_receiver or bind_transceiver (16 octets at least).
bool startsWithBindHeader(const uint8_t* data, size_t length);

class ConnectionScreener {
 public:
  enum Result {
    kAdmit,
    kRejectClientLimit,     // 1000 connections open
    kRejectBlocked,         // the address is blocked
    kRejectNotWhitelisted,  // whitelistOnly and not trusted
    kRejectPerIPLimit,      // maxConnectionsPerIP reached
  };

  static constexpr uint64_t kWindowUs = 10000000;
  static constexpr int kAttemptsPerIP = 11;      // this many in a window blocks
  // Same, over a neighbourhood: the first 6 characters of an IPv4 address
  // text, the /64 of an IPv6 address.
  static constexpr int kAttemptsPerPrefix = 26;
  static constexpr size_t kPrefixLength = 6;
  static constexpr uint64_t kFloodBlockUs = 130000000;
  static constexpr uint64_t kFloodExtensionUs = 5000000;
  static constexpr uint64_t kLongBlockUs = 300000000;
  static constexpr size_t kMaxBytesWaiting = 300;
  static constexpr int kMaxBindlessConnections = 2;
  static constexpr size_t kClientConnectionLimit = 1000;
  // Connections not (yet) bound may hold at most this many of the slots;
  // beyond it the oldest of them is closed for the newcomer.
  static constexpr size_t kUnboundConnectionLimit = kClientConnectionLimit / 2;
  // Password guessing: failed binds per address within one window beyond
  // this budget block the address for kLongBlockUs.
  static constexpr uint64_t kBindFailWindowUs = 60000000;
  static constexpr int kBindFailBudget = 10;

  // logObject is the address printed in log lines (the owning server).
  ConnectionScreener(Clock& clock, IPWhitelist& whitelist, const void* logObject);
  ConnectionScreener(const ConnectionScreener&) = delete;
  ConnectionScreener& operator=(const ConnectionScreener&) = delete;

  void setMaxConnectionsPerIP(int n) { maxConnectionsPerIP_ = n; }
  int maxConnectionsPerIP() const { return maxConnectionsPerIP_; }
  void setWhitelistOnly(bool on) { whitelistOnly_ = on; }
  bool whitelistOnly() const { return whitelistOnly_; }
  // Parses the blocks once; invalid entries are logged and left out.
  void setTrustedNetworks(const std::vector<std::string>& blocks);
  bool isTrusted(std::string_view ip) const;

  // Decides on the connection just accepted on fd from ip. bytesWaiting is
  // what the peer sent before being accepted; openConnections counts the
  // ESME connections open now, this one excluded. On kAdmit the address's
  // open count has grown by one: connectionClosed must follow at its end.
  // bindFirst: what waits begins with an SMPP bind header, so it is a
  // client that sent its bind and more without waiting (pipelining), not a
  // flood; only other early data is blocked.
  Result screen(int fd, const std::string& ip, size_t bytesWaiting, size_t openConnections,
                bool bindFirst = false);
  void connectionClosed(const std::string& ip);

  // The early-data rule for an encrypted connection, applied once its
  // handshake is done to the octets decrypted with it: more than
  // kMaxBytesWaiting that do not begin with a bind block the address as
  // data waiting at accept does on the plain port. True when the
  // connection is to be closed.
  bool judgeEarlyData(const std::string& ip, const uint8_t* data, size_t length);

  // A connection from ip ended without a bind request.
  void noteBindAttemptNotReceived(const std::string& ip);

  // A bind from ip was refused. Beyond kBindFailBudget in a window the
  // address is blocked (logged once, when the block starts); true while it
  // is blocked. Applies to every address: trust exempts from the connection
  // counters, not from guessing passwords.
  bool noteFailedBind(const std::string& ip);
  // True while ip is blocked; binds on its open connections are then refused
  // without looking at the password.
  bool isBlocked(const std::string& ip) const;

  // Observers (status, tests).
  int openConnectionsFrom(const std::string& ip) const;
  // True and the end of the block when ip has a block entry (expired or not).
  bool blockedUntil(const std::string& ip, uint64_t& untilUs) const;
  int bindAttemptCount(const std::string& ip) const;

 private:
  // Whitelist refresh and membership; logs a whitelisted address.
  bool exemptFromCounters(const std::string& ip);
  void startWindowIfDue(uint64_t nowUs);
  void blockForExcessiveData(const std::string& ip, size_t bytesWaiting, uint64_t nowUs);
  void blockForMissingBinds(const std::string& ip, size_t bytesWaiting, uint64_t nowUs);
  Result finalAdmission(int fd, const std::string& ip, size_t bytesWaiting,
                        size_t openConnections, bool doNotBlock, uint64_t nowUs);

  const char* const component_ = "SMPPServer";
  Clock& clock_;
  IPWhitelist& whitelist_;
  const void* logObject_;

  int maxConnectionsPerIP_ = 20;
  bool whitelistOnly_ = false;
  std::vector<TrustedNetwork> trusted_;

  // Loop-thread state, kept for the life of the process.
  std::unordered_map<std::string, int> connectionsPerIP_;
  std::unordered_map<std::string, uint64_t> blockedUntil_;
  std::unordered_map<std::string, int> blockedAttempts_;
  uint64_t windowStartUs_ = 0;
  std::unordered_map<std::string, int> attemptsPerIP_;
  std::unordered_map<std::string, int> attemptsPerPrefix_;
  uint64_t bindFailWindowStartUs_ = 0;
  std::unordered_map<std::string, int> bindFailures_;  // per address, this window

  mutable std::mutex bindAttemptLock_;  // guards bindAttempts_ only
  std::unordered_map<std::string, int> bindAttempts_;
};
