/*
 * Gives each bind of a configured target a numeric smscid and expands a bind into one or two
 * SMSCEntry records, receiver, transmitter or transceiver. Bind types are 0 receiver, 1
 * transmitter and 2 transceiver, used the same way by bindLogWord and bindCommandOf. refreshEntry
 * carries reloaded configuration into an existing entry, and backoffDelayUs gives the reconnect
 * schedule.
 */
#include "upstream/smsc_entry.h"

#include <functional>

#include "smpp/pdu_header.h"

namespace upstream {

// The name's hash fills the bits above the low byte, and the bind offset is added into that byte.
// std::hash output can differ between standard library implementations.
uint64_t smscidBase(std::string_view targetName, uint32_t bindIndex, bool useTxRx) {
  uint64_t h = std::hash<std::string_view>{}(targetName);
  // A TxRx bind needs two ids, transmitter and receiver, so its binds are spaced by 2: bind 1 of a
  // TxRx target starts at base + 2.
  uint64_t step = useTxRx ? 2 : 1;
  // The offset is a signed 32-bit value in the original rule; for any bind
  // index a configuration can hold it stays small and positive.
  int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(step * bindIndex));
  // The mask keeps 32 bits of the shifted hash, bits 8 to 39; the low 8 bits are zero, so an
  // offset below 256 stays within the low byte.
  return ((h << 8) & 0xFFFFFFFF00ULL) + static_cast<uint64_t>(static_cast<int64_t>(offset));
}

// Rx-only wins when both flags are set, yet its id is still spaced for TxRx.
std::vector<SMSCEntry> entriesForBind(const TargetEntry& target, const std::string& targetSet,
                                      uint32_t bindIndex, uint32_t defaultBindType,
                                      uint8_t interfaceVersion) {
  SMSCEntry e;
  e.smscid = smscidBase(target.name, bindIndex, target.useTxRx);
  e.name = target.name;
  e.targetSet = targetSet;
  e.bindIndex = bindIndex;
  e.host = target.host;
  e.port = static_cast<int32_t>(target.port);
  e.interfaceVersion = interfaceVersion;
  e.systemId = target.systemId;
  e.password = target.password;
  e.systemType = target.systemType;
  e.adminDown = target.adminDown;
  e.tpsLimit = target.tpsLimit;
  e.weight = target.weight;
  e.tls = target.tls;
  e.tlsVerify = target.tlsVerify;
  e.tlsCAFile = target.tlsCAFile;
  e.tlsServerName = target.tlsServerName;

  std::vector<SMSCEntry> out;
  if (target.useRxOnly) {
    e.bindType = 0;
    out.push_back(std::move(e));
  } else if (target.useTxRx) {
    // The transmitter keeps the base id and the receiver takes the next one.
    e.bindType = 1;
    // Copied rather than moved, because e is reused for the receiver.
    out.push_back(e);
    e.smscid += 1;
    e.bindType = 0;
    out.push_back(std::move(e));
  } else {
    e.bindType = defaultBindType;
    out.push_back(std::move(e));
  }
  return out;
}

// smscid is not copied, so the entry keeps its identity across a reload.
void refreshEntry(SMSCEntry& entry, const SMSCEntry& configured) {
  entry.name = configured.name;
  entry.targetSet = configured.targetSet;
  entry.bindIndex = configured.bindIndex;
  entry.host = configured.host;
  entry.port = configured.port;
  entry.interfaceVersion = configured.interfaceVersion;
  entry.systemId = configured.systemId;
  entry.password = configured.password;
  entry.systemType = configured.systemType;
  entry.bindType = configured.bindType;
  entry.adminDown = configured.adminDown;
  entry.tpsLimit = configured.tpsLimit;
  entry.tls = configured.tls;
  entry.tlsVerify = configured.tlsVerify;
  entry.tlsCAFile = configured.tlsCAFile;
  entry.tlsServerName = configured.tlsServerName;
  entry.weight = configured.weight;
}

// Attempts 0 to 4 wait 3, 10, 15, 15 and 30 s; every later attempt waits 45 s.
uint64_t backoffDelayUs(uint64_t attemptCount) {
  static constexpr uint64_t kDelaysS[] = {3, 10, 15, 15, 30};
  uint64_t s = attemptCount < 5 ? kDelaysS[attemptCount] : 45;
  return s * 1000000ULL;
}

const char* bindLogWord(uint32_t bindType) {
  switch (bindType) {
    case 0: return "BindRX";
    case 1: return "BindTX";
    case 2: return "BindTRX";
    // Unknown bind types give nullptr, which callers must handle before logging.
    default: return nullptr;
  }
}

uint32_t bindCommandOf(uint32_t bindType) {
  switch (bindType) {
    case 0: return SMPP::BIND_RECEIVER;
    case 1: return SMPP::BIND_TRANSMITTER;
    case 2: return SMPP::BIND_TRANSCEIVER;
    // Unknown bind types give 0, which is not a bind command.
    default: return 0;
  }
}

}  // namespace upstream
