#include "smpp/smpp_socket_tls.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

SMPPSocketTLS::SMPPSocketTLS(int fd, tls::ContextPtr context, tls::TlsStream::Role role,
                             const std::string& serverName)
    : SMPPSocket(fd), stream_(fd, std::move(context), role, serverName) {
  if (fd_ == -1) return;
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags != -1 && (flags & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

void SMPPSocketTLS::noteStateLocked() {
  established_.store(stream_.established(), std::memory_order_release);
  wantWrite_.store(stream_.wantsWritable(), std::memory_order_relaxed);
  buffered_.store(stream_.hasBufferedInput(), std::memory_order_relaxed);
}

ssize_t SMPPSocketTLS::receive(uint8_t* buffer, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ == -1 || !stream_.valid()) return -EBADF;
  ssize_t r = stream_.read(buffer, n);
  noteStateLocked();
  return r;
}

ssize_t SMPPSocketTLS::send(const uint8_t* buffer, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ == -1) return 0;
  if (!stream_.valid()) return -EPROTO;
  ssize_t r = stream_.write(buffer, n);
  noteStateLocked();
  return r;
}

// One record for the pieces of a PDU instead of one per piece.
ssize_t SMPPSocketTLS::sendVector(const struct iovec* iov, int count) {
  static thread_local std::vector<uint8_t> joined;
  joined.clear();
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    joined.insert(joined.end(), p, p + iov[i].iov_len);
  }
  return send(joined.data(), joined.size());
}

ssize_t SMPPSocketTLS::peek(uint8_t& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ == -1 || !stream_.valid()) return -EBADF;
  (void)out;
  // Decrypted input cannot be looked at without taking it from the record
  // layer; callers use receive.
  return -EOPNOTSUPP;
}

size_t SMPPSocketTLS::bytesAvailable() { return buffered_.load(std::memory_order_relaxed) ? 1 : 0; }

bool SMPPSocketTLS::wantsWritable(bool outputWaiting) const {
  if (wantWrite_.load(std::memory_order_relaxed)) return true;
  // Output queued before the handshake is written once it is done; until
  // then writability would only wake the loop for nothing.
  return outputWaiting && established_.load(std::memory_order_acquire);
}

ssize_t SMPPSocketTLS::onWritable() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ == -1 || !stream_.valid()) return -EBADF;
  ssize_t r = stream_.onWritable();
  noteStateLocked();
  return r;
}

std::string SMPPSocketTLS::failureText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_.failure();
}

std::string SMPPSocketTLS::securityText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_.description();
}
