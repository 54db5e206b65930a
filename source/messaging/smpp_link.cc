/*
 * Speaks the client side of SMPP over a non-blocking socket driven by the event loop: the
 * constructor queues a bind_transmitter, submit queues submit_sm PDUs whose callbacks wait in
 * pending_ under their sequence numbers, and loop events drive flush and onEvents. Outgoing PDUs
 * gather in out_ until the socket is writable; incoming bytes gather in in_ and are cut into whole
 * PDUs for handle. close ends the link: it unregisters and closes the socket, answers every
 * pending submission with kLinkClosed and reports the change through onState_.
 */
#include "messaging/smpp_link.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace messaging {

namespace {

constexpr uint32_t kGenericNack = 0x80000000;
constexpr uint32_t kBindTransmitter = 0x00000002;
constexpr uint32_t kSubmitSM = 0x00000004;
constexpr uint32_t kUnbind = 0x00000006;
constexpr uint32_t kEnquireLink = 0x00000015;
constexpr uint32_t kResponse = 0x80000000;
constexpr size_t kHeader = 16;
constexpr uint32_t kMaxPDU = 70000;

// Big-endian, as SMPP's four-octet integers are on the wire; get32 reads them back the same way.
void put32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

}  // namespace

SmppLink::SmppLink(EventLoop& loop, int fd, const std::string& systemId, const std::string& password,
                   std::function<void(SmppLink&)> onState)
    : loop_(loop), fd_(fd), onState_(std::move(onState)) {
  // Registered before the bind is queued, since send switches this fd's watch to EPOLLOUT through
  // modifyFile.
  loop_.addFile(fd_, EPOLLIN, [this](uint32_t events) { onEvents(events); });
  std::string body;
  // system_id, password and system_type ("HTTP"), each a NUL-terminated string.
  body.append(systemId).push_back('\0');
  body.append(password).push_back('\0');
  body.append("HTTP").push_back('\0');
  body.push_back(0x34);  // interface_version
  body.push_back(0);     // addr_ton
  body.push_back(0);     // addr_npi
  body.push_back('\0');  // address_range
  // The bind takes the first sequence number, 1, and only a bind_resp carrying it is taken as its
  // answer.
  bindSequence_ = ++nextSequence_;
  send(kBindTransmitter, 0, bindSequence_, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

SmppLink::~SmppLink() {
  // Cleared first so that close, which still answers pending submissions, does not report to the
  // owner while it is being destroyed.
  onState_ = nullptr;
  close();
}

bool SmppLink::submit(const uint8_t* body, size_t length, Done done) {
  if (state_ != State::Bound) return false;
  uint32_t sequence = ++nextSequence_;
  // Sequence numbers stay in 1..0x7FFFFFFF: after 0x7FFFFFFF the next would be 0x80000000, so it
  // restarts at 1.
  if (sequence > 0x7FFFFFFF) sequence = nextSequence_ = 1;
  pending_.emplace(sequence, std::move(done));
  send(kSubmitSM, 0, sequence, body, length);
  return true;
}

void SmppLink::send(uint32_t commandId, uint32_t status, uint32_t sequence, const uint8_t* body,
                    size_t length) {
  if (fd_ == -1) return;
  // command_length counts the 16-octet header too: a 10-octet body gives 26.
  put32(out_, static_cast<uint32_t>(kHeader + length));
  put32(out_, commandId);
  put32(out_, status);
  put32(out_, sequence);
  out_.append(reinterpret_cast<const char*>(body), length);
  // Writes wait for the end of what this turn of the loop sends, so that
  // a burst of submissions leaves in one write.
  if (!writeWatched_) {
    writeWatched_ = true;
    loop_.modifyFile(fd_, EPOLLIN | EPOLLOUT);
  }
}

void SmppLink::flush() {
  // Resumes at sent_ after a partial write; on EAGAIN the rest waits with EPOLLOUT still watched,
  // and any other failure closes the link.
  while (sent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close();
    return;
  }
  // All sent: the buffer resets and the watch drops back to reads, so the loop stops waking for a
  // writable socket.
  out_.clear();
  sent_ = 0;
  writeWatched_ = false;
  loop_.modifyFile(fd_, EPOLLIN);
}

void SmppLink::onEvents(uint32_t events) {
  if (events & EPOLLOUT) {
    flush();
    if (fd_ == -1) return;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
  char buffer[16384];
  while (true) {
    // Reads until the socket is drained; recv returning 0 (the peer closed) or an error closes the
    // link, which also answers pending submissions.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      in_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close();
    return;
  }
  size_t at = 0;
  // Cuts whole PDUs from the front and leaves a partial one in in_ for the next read: 20 buffered
  // octets holding one 16-octet PDU handle it and keep 4.
  while (in_.size() - at >= kHeader) {
    const uint32_t length = get32(in_.data() + at);
    // A length that cannot frame a PDU closes the link rather than waiting for more bytes.
    if (length < kHeader || length > kMaxPDU) {
      close();
      return;
    }
    if (in_.size() - at < length) break;
    const char* p = in_.data() + at;
    handle(get32(p + 4), get32(p + 8), get32(p + 12), reinterpret_cast<const uint8_t*>(p + kHeader),
           length - kHeader);
    // handle may have closed the link (a refused bind or an unbind); parsing stops there.
    if (fd_ == -1) return;
    at += length;
  }
  in_.erase(0, at);
}

void SmppLink::handle(uint32_t commandId, uint32_t status, uint32_t sequence, const uint8_t* body,
                      size_t length) {
  if (commandId == (kBindTransmitter | kResponse) && sequence == bindSequence_) {
    bindStatus_ = status;
    // On a refusal onState_ sees Refused here and again from close, which keeps that state rather
    // than Closed.
    state_ = status == 0 ? State::Bound : State::Refused;
    if (onState_) onState_(*this);
    if (state_ == State::Refused) close();
    return;
  }
  if (commandId == (kSubmitSM | kResponse) || commandId == kGenericNack) {
    auto it = pending_.find(sequence);
    if (it == pending_.end()) return;
    // Taken out of the map before it runs, so the callback cannot find its own entry still
    // pending.
    Done done = std::move(it->second);
    pending_.erase(it);
    const char* text = reinterpret_cast<const char*>(body);
    // The message id is read only from a successful answer, up to its NUL or the body's end,
    // whichever comes first.
    const size_t idLength = status == 0 ? strnlen(text, length) : 0;
    // A generic_nack with status 0 is reported as kLinkClosed so it is never taken for an accepted
    // submission.
    done(status == 0 && commandId == kGenericNack ? kLinkClosed : status, std::string_view(text, idLength));
    return;
  }
  if (commandId == kEnquireLink) {
    send(kEnquireLink | kResponse, 0, sequence, nullptr, 0);
    return;
  }
  if (commandId == kUnbind) {
    send(kUnbind | kResponse, 0, sequence, nullptr, 0);
    // Flushed at once, since after close nothing more is written.
    flush();
    close();
  }
}

void SmppLink::close() {
  if (fd_ == -1) return;
  loop_.removeFile(fd_);
  ::close(fd_);
  fd_ = -1;
  if (state_ != State::Refused) state_ = State::Closed;
  // Moved out and emptied first, so the callbacks run on a private map and the member map is empty
  // while they run.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [sequence, done] : pending) done(kLinkClosed, {});
  if (onState_) onState_(*this);
}

}  // namespace messaging
