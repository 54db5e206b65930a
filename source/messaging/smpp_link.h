// The HTTP door's link into the SMPP road: an SMPP client on one end of a
// socket pair whose other end the downstream server serves as an ESME
// session, bound with the HTTP request's credentials for its client's
// address. Submissions over HTTP then take exactly the road of SMPP ones
// (the ESME's limit, routing, lookups, external logic, charging, pools,
// receipts). Runs on the loop it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/event_loop.h"

namespace messaging {

class SmppLink {
 public:
  enum class State { Binding, Bound, Refused, Closed };
  // The status a submission gets when the link went before its answer.
  static constexpr uint32_t kLinkClosed = 0xFFFFFFFF;
  using Done = std::function<void(uint32_t status, std::string_view messageId)>;

  // Takes fd (non-blocking) and sends the bind_transmitter at once.
  // onState runs when the bind is answered and when the link closes.
  SmppLink(EventLoop& loop, int fd, const std::string& systemId, const std::string& password,
           std::function<void(SmppLink&)> onState);
  ~SmppLink();
  SmppLink(const SmppLink&) = delete;
  SmppLink& operator=(const SmppLink&) = delete;

  State state() const { return state_; }
  // The bind_resp's command_status once answered.
  uint32_t bindStatus() const { return bindStatus_; }
  // Sends a submit_sm body; done gets the submit_sm_resp's status and id.
  // False (done not kept) when the link is not bound.
  bool submit(const uint8_t* body, size_t length, Done done);
  size_t outstanding() const { return pending_.size(); }

 private:
  void send(uint32_t commandId, uint32_t status, uint32_t sequence, const uint8_t* body, size_t length);
  void flush();
  void onEvents(uint32_t events);
  void handle(uint32_t commandId, uint32_t status, uint32_t sequence, const uint8_t* body, size_t length);
  void close();

  EventLoop& loop_;
  int fd_;
  State state_ = State::Binding;
  uint32_t bindStatus_ = 0;
  uint32_t bindSequence_ = 0;
  uint32_t nextSequence_ = 0;
  std::string in_;
  std::string out_;
  size_t sent_ = 0;
  bool writeWatched_ = false;
  std::unordered_map<uint32_t, Done> pending_;
  std::function<void(SmppLink&)> onState_;
};

}  // namespace messaging
