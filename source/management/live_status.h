// What the status page shows of the live process, as plain records: the
// bound ESME sessions and the state of every upstream bind. The downstream
// and upstream services fill them on request from the REST thread, from what
// they keep anyway; nothing here is updated per message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One bound ESME session.
struct BoundESMEStatus {
  uint64_t sessionId = 0;
  std::string systemId;     // as the ESME sent it in its bind
  std::string esmeKey;      // configuration and deliver queue key
  std::string metricsLabel; // the esme label of its metric series
  std::string address;      // peer address
  int port = 0;             // peer port
  uint32_t bindCommandId = 0;  // bind_receiver, bind_transmitter or bind_transceiver
  uint64_t boundSinceUs = 0;   // wall clock, microseconds since the epoch
  uint64_t deliverQueueDepth = 0;  // deliver_sm waiting for this ESME
};

// The bound sessions of the downstream service, in bind order.
class BoundESMESource {
 public:
  virtual ~BoundESMESource() = default;
  virtual void boundESMEs(std::vector<BoundESMEStatus>& out) = 0;
};

// One requested upstream bind.
struct UpstreamBindStatus {
  // Elsewhere: another instance of the cluster holds this bind's lease.
  enum class State { Bound, Connecting, AdminDown, BackOff, Elsewhere };
  std::string targetSet;  // configured target set id
  std::string target;     // target name
  uint64_t smscid = 0;
  uint32_t bindIndex = 0;
  uint32_t bindType = 2;  // 0 receiver, 1 transmitter, 2 transceiver
  std::string host;
  int port = 0;
  State state = State::BackOff;
  uint64_t nextTryUs = 0;  // BackOff: earliest next connection attempt
};
