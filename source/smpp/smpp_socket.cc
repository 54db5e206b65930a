/*
 * Classifies errno values as fatal and implements the plain-descriptor transport. Each call passes
 * MSG_DONTWAIT, and the constructor also tries to set O_NONBLOCK, so nothing waits. Calls retry on
 * EINTR, report EWOULDBLOCK as -EAGAIN and report other failures as -errno. Sends pass
 * MSG_NOSIGNAL, so a closed peer yields an error instead of SIGPIPE. receiveExact is built on the
 * virtual receive and so works over any transport.
 */
#include "smpp/smpp_socket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace SMPP {

// Any errno not listed, including EAGAIN, EINTR, EBADF and 0, is not fatal.
bool isDeadSocketError(int err) {
  switch (err) {
    case ENOMEM:
    case EPIPE:
    case ENOTSOCK:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOBUFS:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETOOMANYREFS:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EPROTO:  // a TLS failure: the stream cannot go on
      return true;
    default:
      return false;
  }
}

}  // namespace SMPP

SMPPSocketUnencrypted::SMPPSocketUnencrypted(int fd) : SMPPSocket(fd) {
  if (fd_ == -1) return;
  // If fcntl fails, flags is -1 and the mode is left as it is.
  int flags = fcntl(fd_, F_GETFL, 0);
  // A descriptor that cannot be switched still gets MSG_DONTWAIT on every call.
  if (flags != -1 && (flags & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

ssize_t SMPPSocketUnencrypted::receive(uint8_t* buffer, size_t n) {
  if (fd_ == -1) return -EBADF;
  for (;;) {
    ssize_t r = ::recv(fd_, buffer, n, MSG_DONTWAIT);
    // A 0 here is the peer's orderly close and is passed on unchanged.
    if (r != -1) return r;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

// Stops at the first result of 0 or below: the octets already read stay consumed. With n = 3 and
// two waiting, it reads 2, then receive returns -EAGAIN and the call answers false.
bool SMPPSocket::receiveExact(uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = receive(buffer + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

ssize_t SMPPSocketUnencrypted::send(const uint8_t* buffer, size_t n) {
  // A detached socket reports 0 sent, whereas receive and peek report -EBADF.
  if (fd_ == -1) return 0;
  for (;;) {
    ssize_t r = ::send(fd_, buffer, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r != -1) return r;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

ssize_t SMPPSocketUnencrypted::sendVector(const struct iovec* iov, int count) {
  if (fd_ == -1) return 0;
  struct msghdr msg = {};
  // msghdr takes a non-const pointer; sendmsg only reads the pieces.
  msg.msg_iov = const_cast<struct iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r != -1) return r;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

ssize_t SMPPSocketUnencrypted::peek(uint8_t& out) {
  if (fd_ == -1) return -EBADF;
  for (;;) {
    // MSG_PEEK leaves the octet queued for the next receive.
    ssize_t r = ::recv(fd_, &out, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r != -1) return r;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

size_t SMPPSocketUnencrypted::bytesAvailable() {
  if (fd_ == -1) return 0;
  int n = 0;
  // FIONREAD fills an int; a failure or a negative count both give 0, the same as nothing waiting.
  if (ioctl(fd_, FIONREAD, &n) == -1 || n < 0) return 0;
  return static_cast<size_t>(n);
}
