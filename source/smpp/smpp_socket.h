// The transport beneath an SMPP session. A session only ever talks to its
// socket through this interface, so that an encrypted transport can take the
// place of the plain one without the session noticing.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace SMPP {

// Errors after which a socket can carry nothing more. Transient conditions
// (EAGAIN, EINTR) are never in this set.
bool isDeadSocketError(int err);

}  // namespace SMPP

// Results follow one convention: a count >= 0 on success, -errno on failure.
// No operation blocks and none raises SIGPIPE.
class SMPPSocket {
 public:
  explicit SMPPSocket(int fd) : fd_(fd) {}
  virtual ~SMPPSocket() = default;
  SMPPSocket(const SMPPSocket&) = delete;
  SMPPSocket& operator=(const SMPPSocket&) = delete;

  // True when one octet was read into out.
  bool readOneByte(uint8_t& out) { return receive(&out, 1) == 1; }
  // True when exactly n octets were read; a short read consumes what it got.
  bool receiveExact(uint8_t* buffer, size_t n);
  // Octets received (0: the peer closed), or -errno (-EAGAIN: nothing waiting).
  virtual ssize_t receive(uint8_t* buffer, size_t n) = 0;
  // Octets sent, or -errno; 0 when there is no descriptor.
  virtual ssize_t send(const uint8_t* buffer, size_t n) = 0;
  // Gathers several pieces into one send; same result as send.
  virtual ssize_t sendVector(const struct iovec* iov, int count) = 0;
  // 1 when an octet is waiting (copied to out), 0 when the peer closed, or -errno.
  virtual ssize_t peek(uint8_t& out) = 0;
  // Octets waiting in the kernel; 0 without a descriptor or on error.
  virtual size_t bytesAvailable() = 0;

  // Transports with a state of their own (TLS) override these; a plain
  // descriptor needs none of it.
  // The loop must watch for writability: output waits (outputWaiting), or
  // the transport itself needs to send before it can go on.
  virtual bool wantsWritable(bool outputWaiting) const { return outputWaiting; }
  // The descriptor became writable: lets a step that waited for it go on.
  // 1 or -EAGAIN to go on, 0 or -errno when the connection is finished.
  virtual ssize_t onWritable() { return 1; }
  // Input already taken from the kernel and not yet given out; the
  // descriptor will not signal it, so the owner must read again.
  virtual bool hasBufferedInput() const { return false; }
  // True until the transport carries data (a TLS handshake in progress).
  virtual bool handshaking() const { return false; }
  // Why the transport failed (certificate, alert), empty when it did not.
  virtual std::string failureText() const { return ""; }
  // "TLSv1.3 TLS_AES_256_GCM_SHA384" once a TLS connection is up; empty for
  // a plain one.
  virtual std::string securityText() const { return ""; }
  virtual bool encrypted() const { return false; }

  int fd() const { return fd_; }
  // Forgets the descriptor (the session closes it); later calls fail or answer 0.
  void detach() { fd_ = -1; }

 protected:
  int fd_;
};

// A plain TCP (or any stream) descriptor, switched to non-blocking mode.
class SMPPSocketUnencrypted final : public SMPPSocket {
 public:
  explicit SMPPSocketUnencrypted(int fd);

  ssize_t receive(uint8_t* buffer, size_t n) override;
  ssize_t send(const uint8_t* buffer, size_t n) override;
  ssize_t sendVector(const struct iovec* iov, int count) override;
  ssize_t peek(uint8_t& out) override;
  size_t bytesAvailable() override;
};
