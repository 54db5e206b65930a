// SMPP over TLS: the session's transport when the listener or the target
// says so. The handshake runs inside the owning loop, a step per readiness;
// reads and writes may each wait for the other direction, which the session
// turns into its epoll interest through wantsWritable.
//
// Threads: the owning loop reads and writes. The descriptions of the stream
// (failureText, securityText) may be asked for from elsewhere; OpenSSL
// allows one call at a time per connection, so every call into the stream
// takes this socket's own mutex, uncontended on the loop.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "runtime/tls_stream.h"
#include "smpp/smpp_socket.h"

class SMPPSocketTLS final : public SMPPSocket {
 public:
  // The handshake must end within this time of the connection (accepted or
  // connected); the session closes it otherwise.
  static constexpr uint64_t kHandshakeDeadlineUs = 10000000;

  // fd is switched to non-blocking; the socket does not close it (the
  // session does). serverName: see tls::TlsStream.
  SMPPSocketTLS(int fd, tls::ContextPtr context, tls::TlsStream::Role role,
                const std::string& serverName = "");

  ssize_t receive(uint8_t* buffer, size_t n) override;
  ssize_t send(const uint8_t* buffer, size_t n) override;
  ssize_t sendVector(const struct iovec* iov, int count) override;
  ssize_t peek(uint8_t& out) override;
  size_t bytesAvailable() override;

  bool wantsWritable(bool outputWaiting) const override;
  ssize_t onWritable() override;
  bool hasBufferedInput() const override { return buffered_.load(std::memory_order_relaxed); }
  bool handshaking() const override { return !established_.load(std::memory_order_acquire); }
  std::string failureText() const override;
  std::string securityText() const override;
  bool encrypted() const override { return true; }

 private:
  // Publishes the stream's state for readers without the mutex.
  void noteStateLocked();

  mutable std::mutex mutex_;
  tls::TlsStream stream_;
  std::atomic<bool> established_{false};
  std::atomic<bool> wantWrite_{false};
  std::atomic<bool> buffered_{false};
};
