#include "runtime/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace tls {

namespace {

// A socket BIO whose writes never raise SIGPIPE (send with MSG_NOSIGNAL),
// so a peer that resets the connection costs that connection only, even on
// a thread that runs before the process ignores the signal.
int bioWrite(BIO* bio, const char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(length), MSG_DONTWAIT);
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long bioControl(BIO* /*bio*/, int command, long /*num*/, void* /*ptr*/) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* noSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandrel socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

bool isIPLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TlsStream::TlsStream(int fd, ContextPtr context, Role role, const std::string& serverName)
    : context_(std::move(context)), role_(role) {
  if (!context_) return;
  ssl_ = SSL_new(context_.get());
  if (ssl_ == nullptr) {
    failure_ = takeErrorText();
    return;
  }
  BIO* bio = BIO_new(noSignalSocketMethod());
  if (bio == nullptr) {
    failure_ = takeErrorText();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl_, bio, bio);
  if (role == Role::kServer) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  if (serverName.empty()) return;
  if (isIPLiteral(serverName)) {
    // An address is checked against the certificate's IP entries; SNI
    // carries names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set1_host(ssl_, serverName.c_str());
  }
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsStream::noteFailure(int sslError) {
  if (role_ == Role::kClient && !established_) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      failure_ = std::string("certificate verification failed: ") +
                 X509_verify_cert_error_string(verify);
      ERR_clear_error();
      return;
    }
  }
  if (sslError == SSL_ERROR_SSL) {
    failure_ = takeErrorText();
  } else {
    failure_ = "connection lost";
    ERR_clear_error();
  }
}

// Maps the outcome of an SSL call that did not succeed.
ssize_t TlsStream::mapError(int rc, bool& wantWrite) {
  int e = SSL_get_error(ssl_, rc);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      wantWrite = false;
      return -EAGAIN;
    case SSL_ERROR_WANT_WRITE:
      wantWrite = true;
      return -EAGAIN;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL: {
      int err = errno;
      noteFailure(e);
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return -EAGAIN;
      // No errno: the peer closed without a close_notify.
      return err != 0 ? -err : 0;
    }
    default:
      noteFailure(e);
      return -EPROTO;
  }
}

ssize_t TlsStream::handshake() {
  if (ssl_ == nullptr) return -EPROTO;
  if (established_) return 1;
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    established_ = true;
    wantWrite_ = false;
    return 1;
  }
  bool wantWrite = false;
  ssize_t r = mapError(rc, wantWrite);
  wantWrite_ = r == -EAGAIN && wantWrite;
  if (r == 0 && failure_.empty()) failure_ = "peer closed during the handshake";
  return r;
}

ssize_t TlsStream::read(uint8_t* buffer, size_t n) {
  if (!established_) {
    ssize_t h = handshake();
    if (h != 1) return h;
  }
  if (n == 0) return 0;
  size_t got = 0;
  ssize_t last = 0;
  readNeedsWrite_ = false;
  while (got < n) {
    ERR_clear_error();
    errno = 0;
    size_t one = 0;
    int rc = SSL_read_ex(ssl_, buffer + got, n - got, &one);
    if (rc == 1) {
      got += one;
      continue;
    }
    bool wantWrite = false;
    last = mapError(rc, wantWrite);
    readNeedsWrite_ = last == -EAGAIN && wantWrite;
    break;
  }
  wantWrite_ = readNeedsWrite_;
  // What was read is given now; a close or failure behind it shows again
  // on the next call.
  return got > 0 ? static_cast<ssize_t>(got) : last;
}

ssize_t TlsStream::write(const uint8_t* buffer, size_t n) {
  if (!established_) {
    ssize_t h = handshake();
    if (h == 0) return -EPIPE;
    if (h != 1) return h;
  }
  if (n == 0) return 0;
  ERR_clear_error();
  errno = 0;
  size_t written = 0;
  int rc = SSL_write_ex(ssl_, buffer, n, &written);
  if (rc == 1) {
    if (!readNeedsWrite_) wantWrite_ = false;
    return static_cast<ssize_t>(written);
  }
  bool wantWrite = false;
  ssize_t r = mapError(rc, wantWrite);
  if (r == 0) return -EPIPE;
  // A write that waits for input (renegotiation is off, so only during the
  // handshake) is retried when the owner reads; one that waits for room
  // is retried with the owner's output.
  return r;
}

ssize_t TlsStream::onWritable() {
  if (!established_) return handshake();
  if (!readNeedsWrite_) return 1;
  // Peeking runs the read machinery, which first sends what it had to
  // send; the octet seen stays for the next read.
  ERR_clear_error();
  errno = 0;
  uint8_t octet;
  size_t one = 0;
  int rc = SSL_peek_ex(ssl_, &octet, 1, &one);
  if (rc == 1) {
    readNeedsWrite_ = wantWrite_ = false;
    return 1;
  }
  bool wantWrite = false;
  ssize_t r = mapError(rc, wantWrite);
  readNeedsWrite_ = wantWrite_ = r == -EAGAIN && wantWrite;
  return r == -EAGAIN ? 1 : r;
}

bool TlsStream::hasBufferedInput() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

std::string TlsStream::description() const {
  if (ssl_ == nullptr || !established_) return "";
  const char* cipher = SSL_get_cipher_name(ssl_);
  return std::string(SSL_get_version(ssl_)) + " " + (cipher != nullptr ? cipher : "");
}

}  // namespace tls
