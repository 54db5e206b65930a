// One TLS connection over a non-blocking descriptor, as a state machine an
// event loop drives: the handshake runs a step at a time from whichever of
// read and write the loop calls, and each operation that cannot go on says
// which readiness it waits for (a read may need the descriptor writable,
// a write may need it readable). Nothing here blocks or sleeps, and nothing
// loops on SSL_do_handshake.
//
// Not thread-safe: the owner serialises calls (SMPPSocketTLS with a mutex,
// the REST server by having one thread).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/tls_context.h"

typedef struct ssl_st SSL;

namespace tls {

class TlsStream {
 public:
  enum class Role { kServer, kClient };

  // Does not own fd. serverName (client only): sent as SNI and, when the
  // context verifies, the name (or IP address) the certificate must carry.
  TlsStream(int fd, ContextPtr context, Role role, const std::string& serverName = "");
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool valid() const { return ssl_ != nullptr; }
  bool established() const { return established_; }

  // One handshake step: 1 done, -EAGAIN not yet, 0 the peer closed, -EPROTO
  // (or -errno) failed; failure() says why.
  ssize_t handshake();
  // Decrypted octets (fills buffer as far as the records at hand allow), 0
  // when the peer closed, -EAGAIN when nothing can be read now, -EPROTO or
  // -errno on failure. Drives the handshake first.
  ssize_t read(uint8_t* buffer, size_t n);
  // Octets taken (at least one record's worth, or all of n), -EAGAIN when
  // none can be taken now (retry with the same octets first), -EPIPE,
  // -EPROTO or -errno on failure. Drives the handshake first.
  ssize_t write(const uint8_t* buffer, size_t n);
  // Lets an operation that waited for writability go on (a read that had to
  // send, the handshake). Same results as handshake; 1 when nothing waited.
  ssize_t onWritable();

  // The descriptor must be watched for writability (besides any output of
  // the owner's) before the connection can move on.
  bool wantsWritable() const { return wantWrite_; }
  // Decrypted octets held inside the library: the descriptor will not
  // signal them, the owner must read again.
  bool hasBufferedInput() const;
  // Why the last operation failed (verification result, alert, library
  // reason); empty when none did.
  const std::string& failure() const { return failure_; }
  // "TLSv1.3 TLS_AES_256_GCM_SHA384" once established.
  std::string description() const;

 private:
  ssize_t mapError(int rc, bool& wantWrite);
  void noteFailure(int sslError);

  SSL* ssl_ = nullptr;
  ContextPtr context_;  // kept alive as long as the connection
  Role role_;
  bool established_ = false;
  bool wantWrite_ = false;      // an operation waits for writability
  bool readNeedsWrite_ = false;  // ... and it was a read
  std::string failure_;
};

}  // namespace tls
