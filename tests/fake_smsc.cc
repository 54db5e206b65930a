/*
 * Runs a fake SMSC on one background thread that polls the listening socket and every accepted
 * connection, accepts new connections, splits the received bytes into PDUs, records each one in
 * received_ and answers it according to the current modes. Calls from the test thread (mode
 * setters, sends, resets, queries) share connections_, received_ and the modes with that thread
 * under mutex_. Connections are only appended, and a closed one keeps its slot with fd -1, so an
 * index always names the same connection in accept order. The destructor stops and joins the
 * thread before closing the sockets.
 */
#include "fake_smsc.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

uint32_t rd32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void wr32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Same frame layout as EsmeClient::encodePDU; reserving first avoids regrowth.
std::vector<uint8_t> encodePDU(uint32_t commandId, uint32_t status, uint32_t sequence,
                               const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  out.reserve(16 + body.size());
  wr32(out, static_cast<uint32_t>(16 + body.size()));
  wr32(out, commandId);
  wr32(out, status);
  wr32(out, sequence);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void putCString(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

}  // namespace

FakeSMSC::FakeSMSC() {
  // Non-blocking so acceptAll can keep accepting until accept fails with EAGAIN.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ == -1) return;
  int one = 1;
  // SO_REUSEADDR lets the port be bound while old connections on it sit in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A reserved port: a daemon of another test that still reconnects to a
  // port it once had can never reach this SMSC.
  port_ = bindReservedPort(listenFd_);
  // On failure listenFd_ is -1, ok() reports false and no thread is started, so the destructor
  // skips the join.
  if (port_ <= 0 || listen(listenFd_, 64) == -1) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  // The thread starts last, once listenFd_ and port_ hold their final values.
  thread_ = std::thread([this] { loop(); });
}

FakeSMSC::~FakeSMSC() {
  // stop_ is checked once per poll round, so the join waits about one 10 ms round plus any serving
  // in progress.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Connection& c : connections_) {
    if (c.fd != -1) ::close(c.fd);
  }
  if (listenFd_ != -1) ::close(listenFd_);
}

// Modes apply to PDUs answered after the call, on every connection.
void FakeSMSC::setBindMode(BindMode mode, uint32_t refuseStatus) {
  std::lock_guard<std::mutex> lock(mutex_);
  bindMode_ = mode;
  bindRefuseStatus_ = refuseStatus;
}

void FakeSMSC::setSubmitMode(SubmitMode mode, uint32_t refuseStatus) {
  std::lock_guard<std::mutex> lock(mutex_);
  submitMode_ = mode;
  submitRefuseStatus_ = refuseStatus;
}

void FakeSMSC::setMessageIdPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  messageIdPrefix_ = prefix;
}

void FakeSMSC::setAnswerEnquireLink(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerEnquireLink_ = on;
}

void FakeSMSC::loop() {
  while (!stop_) {
    // The fd list is copied under the lock and polled without it, so test calls are not blocked
    // during the wait; closed slots carry fd -1, which poll ignores.
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fds.push_back({listenFd_, POLLIN, 0});
      for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    }
    int n = poll(fds.data(), fds.size(), 10);
    if (n <= 0) continue;
    // The listening socket is slot 0, so connection i sits at fds[i + 1].
    if (fds[0].revents != 0) acceptAll();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd != -1 && fds[i].revents != 0) serve(i - 1);
    }
  }
}

void FakeSMSC::acceptAll() {
  while (true) {
    // Accepted sockets are non-blocking so serve's read loop ends on EAGAIN.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Appending makes the slot index the accept order that tests pass to sendPDU, reset and close.
    connections_.push_back({fd, {}});
  }
}

void FakeSMSC::serve(size_t index) {
  // PDUs are gathered under the lock and answered after it is released, because answer takes
  // mutex_ itself.
  std::vector<Received> pdus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection& c = connections_[index];
    if (c.fd == -1) return;
    uint8_t buffer[65536];
    // Reads until the socket is empty; bytes read before an end of stream are still parsed below.
    while (true) {
      ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.in.insert(c.in.end(), buffer, buffer + n);
        continue;
      }
      // End of stream or a hard error closes the slot; EAGAIN or EINTR only ends this round and
      // keeps the socket.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(c.fd);
        c.fd = -1;
      }
      break;
    }
    size_t offset = 0;
    while (c.in.size() - offset >= 16) {
      uint32_t length = rd32(&c.in[offset]);
      // A length below 16 or above 70000 drops the connection and all its buffered bytes; PDUs
      // parsed earlier in this round are still recorded, but answer finds fd -1 and sends nothing
      // for them.
      if (length < 16 || length > 70000) {
        // Nothing after a broken frame can be trusted.
        if (c.fd != -1) ::close(c.fd);
        c.fd = -1;
        offset = c.in.size();
        break;
      }
      // An incomplete PDU stays buffered until more bytes arrive.
      if (c.in.size() - offset < length) break;
      Received r;
      r.connection = index;
      r.commandId = rd32(&c.in[offset + 4]);
      r.commandStatus = rd32(&c.in[offset + 8]);
      r.sequence = rd32(&c.in[offset + 12]);
      r.body.assign(c.in.begin() + offset + 16, c.in.begin() + offset + length);
      offset += length;
      received_.push_back(r);
      pdus.push_back(std::move(r));
    }
    // The consumed prefix is erased in one step after all whole PDUs are taken.
    c.in.erase(c.in.begin(), c.in.begin() + offset);
  }
  for (const Received& r : pdus) answer(index, r);
}

void FakeSMSC::answer(size_t index, const Received& pdu) {
  // The lock is held through the write, so a reply and a test send never interleave their bytes on
  // one socket.
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = connections_[index].fd;
  if (fd == -1) return;
  std::vector<uint8_t> out;
  switch (pdu.commandId) {
    case 0x00000001:
    case 0x00000002:
    case 0x00000009: {
      // Ignore sends nothing, leaving the daemon waiting.
      if (bindMode_ == BindMode::Ignore) return;
      std::vector<uint8_t> body;
      uint32_t status = 0;
      if (bindMode_ == BindMode::Accept) {
        putCString(body, "FakeSMSC");
      } else {
        status = bindRefuseStatus_;
      }
      // The reply carries the request id with the top bit set and the request's sequence.
      out = encodePDU(pdu.commandId | 0x80000000u, status, pdu.sequence, body);
      break;
    }
    case 0x00000004: {
      if (submitMode_ == SubmitMode::Ignore) return;
      std::vector<uint8_t> body;
      uint32_t status = 0;
      if (submitMode_ == SubmitMode::Accept) {
        // The counter is shared by all connections and advances only on accepted submits, e.g.
        // prefix "up-" gives up-1, then up-2.
        putCString(body, messageIdPrefix_ + std::to_string(nextMessageId_++));
      } else {
        status = submitRefuseStatus_;
      }
      out = encodePDU(0x80000004u, status, pdu.sequence, body);
      break;
    }
    case 0x00000015:
      if (!answerEnquireLink_) return;
      out = encodePDU(0x80000015u, 0, pdu.sequence, {});
      break;
    // Unbind is always answered, but the connection stays open.
    case 0x00000006:
      out = encodePDU(0x80000006u, 0, pdu.sequence, {});
      break;
    default:
      // Other commands, deliver_sm_resp among them, are only recorded.
      return;
  }
  writeAllLocked(fd, out.data(), out.size());
}

// The name says the caller already holds mutex_.
bool FakeSMSC::writeAllLocked(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  int idle = 0;
  while (done < length) {
    ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      idle = 0;
      continue;
    }
    // With a full send buffer it waits up to 10 ms for room and retries; 500 waits in a row
    // without progress, about 5 s, give up, and any progress resets the count.
    if (n == -1 && (errno == EAGAIN || errno == EINTR) && idle++ < 500) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    return false;
  }
  return true;
}

bool FakeSMSC::sendPDU(size_t connection, uint32_t commandId, uint32_t status, uint32_t sequence,
                       const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes = encodePDU(commandId, status, sequence, body);
  return sendRaw(connection, bytes);
}

bool FakeSMSC::sendDeliverSM(size_t connection, uint32_t sequence, const std::string& shortMessage,
                             uint8_t esmClass) {
  // Source 447700900123 and destination 12345 are fixed; the layout is the one
  // EsmeClient::Pdu::shortMessage walks, and shortMessage must fit in 255 bytes.
  std::vector<uint8_t> body;
  putCString(body, "");  // service_type
  body.push_back(1);
  body.push_back(1);
  putCString(body, "447700900123");
  body.push_back(1);
  body.push_back(1);
  putCString(body, "12345");
  body.push_back(esmClass);
  body.push_back(0);  // protocol_id
  body.push_back(0);  // priority_flag
  putCString(body, "");
  putCString(body, "");
  body.push_back(0);  // registered_delivery
  body.push_back(0);  // replace_if_present_flag
  body.push_back(0);  // data_coding
  body.push_back(0);  // sm_default_msg_id
  body.push_back(static_cast<uint8_t>(shortMessage.size()));
  body.insert(body.end(), shortMessage.begin(), shortMessage.end());
  return sendPDU(connection, 0x00000005, 0, sequence, body);
}

bool FakeSMSC::sendRaw(size_t connection, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection >= connections_.size() || connections_[connection].fd == -1) return false;
  return writeAllLocked(connections_[connection].fd, bytes.data(), bytes.size());
}

void FakeSMSC::reset(size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection >= connections_.size() || connections_[connection].fd == -1) return;
  // Linger on with timeout 0 makes close send a reset instead of a normal close.
  linger l{1, 0};
  setsockopt(connections_[connection].fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(connections_[connection].fd);
  connections_[connection].fd = -1;
}

void FakeSMSC::close(size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection >= connections_.size() || connections_[connection].fd == -1) return;
  ::close(connections_[connection].fd);
  connections_[connection].fd = -1;
}

size_t FakeSMSC::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts every connection ever accepted, closed ones included.
  return connections_.size();
}

size_t FakeSMSC::connectionsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Connection& c : connections_) n += c.fd != -1 ? 1 : 0;
  return n;
}

std::vector<FakeSMSC::Received> FakeSMSC::receivedSince(size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // e.g. from 3 with 5 received returns the last 2; from past the end returns none.
  if (from >= received_.size()) return {};
  return std::vector<Received>(received_.begin() + static_cast<std::ptrdiff_t>(from),
                               received_.end());
}

std::vector<FakeSMSC::Received> FakeSMSC::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers read it without holding the lock.
  return received_;
}

size_t FakeSMSC::count(uint32_t commandId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Received& r : received_) n += r.commandId == commandId ? 1 : 0;
  return n;
}

bool FakeSMSC::waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                       std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The predicate runs on a copy outside the lock, every 5 ms, and is checked at least once even
    // with a zero limit.
    if (pred(received())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool FakeSMSC::waitForCount(uint32_t commandId, size_t n, std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<Received>& all) {
        size_t c = 0;
        for (const Received& r : all) c += r.commandId == commandId ? 1 : 0;
        return c >= n;
      },
      limit);
}

}  // namespace testsupport
