// One requested upstream bind (`SMSCEntry`) and the rules that derive the
// entries of a configured target: their `smscid`, bind types and the
// connection back-off.
//
// An `smscid` is the target's name hash shifted into bits 8..39 plus the
// bind offset, so every bind of one target shares the upper part (the target
// key, smscid >> 8) and the same target keeps the same ids across reloads and
// restarts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_records.h"

struct SMSCEntry {
  uint64_t smscid = 0;
  std::string name;       // target name: log lines and metric labels
  std::string targetSet;  // id of the configured target set
  uint32_t bindIndex = 0;
  std::string host;
  int32_t port = 2775;
  uint8_t interfaceVersion = 0x34;
  std::string systemId;
  std::string password;
  std::string systemType;
  uint32_t bindType = 2;  // 0 receiver, 1 transmitter, 2 transceiver
  uint32_t enquireLinkIntervalS = 60;
  uint32_t responseTimeoutS = 60;
  bool adminDown = false;
  // Binds shared by a cluster: this instance holds this bind index's lease.
  // Without it the entry does not connect, and an open bind takes no more
  // submissions and closes once they are answered.
  bool leaseHeld = true;
  uint64_t leaseLostUs = 0;  // when the lease went; 0 while held
  uint32_t tpsLimit = 32000;
  uint32_t weight = 0;
  bool tls = false;
  bool tlsVerify = true;
  std::string tlsCAFile;
  std::string tlsServerName;
  uint64_t nextAttemptUs = 0;  // earliest next connection attempt; 0 at creation
  uint64_t attemptCount = 0;   // attempts since the last successful connect (TLS: handshake)
  bool sessionActive = false;  // a session object exists for this entry
};

namespace upstream {

// The id of bind index of a target: the standard string hash of the name
// (seed 0xc70f6907, as std::hash<std::string>) in bits 8..39, plus
// (useTxRx ? 2 : 1) * bindIndex.
uint64_t smscidBase(std::string_view targetName, uint32_t bindIndex, bool useTxRx);

// The entries one bind index of a target asks for: a transceiver (with
// defaultBindType in place of 2 when another default is given), or under
// "usetxrx" a transmitter (base) and a receiver (base + 1), or under
// "userxonly" a receiver only. Admin down and limits come from the target;
// next attempt time and attempt count start at 0.
std::vector<SMSCEntry> entriesForBind(const TargetEntry& target, const std::string& targetSet,
                                      uint32_t bindIndex, uint32_t defaultBindType = 2,
                                      uint8_t interfaceVersion = 0x34);

// Copies what the configuration says about a bind into an existing entry,
// leaving its connection state (attempts, next attempt, session) alone.
void refreshEntry(SMSCEntry& entry, const SMSCEntry& configured);

// Only transmitters and transceivers carry submissions.
inline bool carriesSubmissions(uint32_t bindType) { return bindType == 1 || bindType == 2; }

// Delay before the next attempt after attemptCount earlier ones: 3, 10, 15,
// 15, 30 seconds, then 45 seconds.
uint64_t backoffDelayUs(uint64_t attemptCount);

// "BindRX", "BindTX", "BindTRX" for bind types 0, 1, 2; nullptr otherwise.
const char* bindLogWord(uint32_t bindType);

// The bind_* command of a bind type; 0 for an unknown type.
uint32_t bindCommandOf(uint32_t bindType);

}  // namespace upstream
