/*
 * Tests SMPPSocketTLS by running a server end and a client end over a socketpair, stepping both by
 * hand the way an event loop would, with certificates generated once per test binary. The Pair
 * helper advances both handshakes with zero-length send and receive calls until each side reports
 * it is no longer handshaking or one side fails. The tests cover bulk data in both directions,
 * gathered writes and a clean close; they also cover refused input, old protocol versions, server
 * and client certificate checks, errors from bad context files, the session's handshake deadline
 * and the session hook that receives early data.
 */
#include "smpp/smpp_socket_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/tls_context.h"
#include "smpp/session.h"
#include "test_support.h"

namespace {

using Role = tls::TlsStream::Role;

// Certificates made once for the whole binary.
class Certs {
 public:
  // The function-local static makes the certificates on the first call only. Every test asserts
  // that error() is empty before it uses a file.
  static const Certs& get() {
    static Certs certs;
    return certs;
  }
  std::string file(const char* name) const { return dir_.file(name); }
  const std::string& error() const { return error_; }

 private:
  // The initializer reads dir_.path(), which works only because dir_ is declared before error_ and
  // so is constructed first.
  Certs() : error_(testsupport::makeTestCertificates(dir_.path())) {}
  testsupport::TempDir dir_;
  std::string error_;
};

tls::ContextPtr serverContext(const char* cert = "server.pem", const char* key = "server.key",
                              const char* clientCA = "") {
  const Certs& c = Certs::get();
  std::string error;
  // An empty clientCA string means no client CA at all; the test checks its first character.
  tls::ServerFiles files{c.file(cert), c.file(key), *clientCA ? c.file(clientCA) : ""};
  tls::ContextPtr ctx = tls::makeServerContext(files, error);
  // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; a failed
  // build still returns the null context, and the caller goes on with it.
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

tls::ContextPtr clientContext(bool verify = true, const char* ca = "ca.pem") {
  std::string error;
  // An empty ca gives an empty CA path; verify turns checking of the server certificate on or off.
  tls::ContextPtr ctx = tls::makeClientContext({verify, *ca ? Certs::get().file(ca) : ""}, error);
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

// Two ends of a socketpair, each under TLS, driven by hand as a loop would.
struct Pair {
  int fds[2] = {-1, -1};
  std::unique_ptr<SMPPSocketTLS> server, client;

  // fds[0] is the server end and fds[1] the client end. Only the client gets the name, which it
  // checks against the server's certificate.
  Pair(tls::ContextPtr serverCtx, tls::ContextPtr clientCtx, const std::string& name = "localhost") {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = std::make_unique<SMPPSocketTLS>(fds[0], serverCtx, Role::kServer);
    client = std::make_unique<SMPPSocketTLS>(fds[1], clientCtx, Role::kClient, name);
  }
  ~Pair() {
    // The sockets do not close their descriptors, so the pair does.
    for (int fd : fds) close(fd);
  }
  // Runs both handshakes a step at a time; true when both are done, false
  // as soon as one fails (results in serverResult / clientResult).
  bool handshake() {
    // Zero-length calls carry no data; they only let each side take its next handshake step.
    uint8_t none[1];
    // Fifty rounds bound the loop, so a handshake that stalls returns false rather than hanging.
    for (int step = 0; step < 50; ++step) {
      clientResult = client->send(none, 0);
      serverResult = server->receive(none, 0);
      // Completion is checked before failure, because a call that returns 0 after the handshake is
      // done is not a close.
      if (!client->handshaking() && !server->handshaking()) return true;
      auto failed = [](ssize_t r, bool handshaking) {
        // Any negative result other than -EAGAIN is an error, and 0 while still handshaking means
        // the peer closed. For example, a client whose verification fails gets -EPROTO, and the
        // loop returns false.
        return (r < 0 && r != -EAGAIN) || (r == 0 && handshaking);
      };
      if (failed(clientResult, client->handshaking()) || failed(serverResult, server->handshaking())) {
        return false;
      }
    }
    return false;
  }
  ssize_t clientResult = 0;
  ssize_t serverResult = 0;
};

TEST(SMPPSocketTLS, HandshakeThenDataBothWaysIncludingMoreThanTheSocketTakesAtOnce) {
  ASSERT_EQ(Certs::get().error(), "");
  Pair p(serverContext(), clientContext());
  ASSERT_TRUE(p.handshake()) << p.client->failureText() << " / " << p.server->failureText();
  // rfind with position 0 is a prefix test: the description must begin with "TLSv1.3 ".
  EXPECT_EQ(p.client->securityText().rfind("TLSv1.3 ", 0), 0u) << p.client->securityText();
  EXPECT_TRUE(p.server->encrypted());

  // 3 MiB through a socketpair: writes stop with -EAGAIN when the kernel is
  // full and are retried with the same octets, as the output buffer does.
  std::vector<uint8_t> out(3 * 1024 * 1024);
  // i*7 alone repeats every 256 octets; adding i>>11 shifts the values every 2048 octets, so a
  // misplaced chunk is less likely to compare equal.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  std::vector<uint8_t> in;
  size_t sent = 0;
  int stalls = 0;
  std::vector<uint8_t> chunk(64 * 1024);
  // The stall cap bounds the loop at 10000 empty reads if data stops flowing.
  while (in.size() < out.size() && stalls < 10000) {
    if (sent < out.size()) {
      // Each retry starts at `sent`, so octets refused with -EAGAIN are offered again unchanged.
      ssize_t n = p.client->send(out.data() + sent, out.size() - sent);
      // A result of 0 falls into the else branch and fails the assertion, like any other result
      // except -EAGAIN.
      if (n > 0) sent += static_cast<size_t>(n);
      else ASSERT_EQ(n, -EAGAIN);
    }
    ssize_t r = p.server->receive(chunk.data(), chunk.size());
    if (r > 0) {
      in.insert(in.end(), chunk.begin(), chunk.begin() + r);
    } else {
      ASSERT_EQ(r, -EAGAIN);
      ++stalls;
    }
    // A full receive buffer may leave decrypted octets inside the library.
    while (p.server->hasBufferedInput()) {
      r = p.server->receive(chunk.data(), chunk.size());
      ASSERT_GT(r, 0);
      in.insert(in.end(), chunk.begin(), chunk.begin() + r);
    }
  }
  ASSERT_EQ(in.size(), out.size());
  EXPECT_TRUE(in == out);

  const uint8_t answer[] = {0, 0, 0, 16, 0x80, 0, 0, 0x15, 0, 0, 0, 0, 0, 0, 0, 7};
  // The two 8-octet pieces go out as one send of the joined 16 octets, so the whole length comes
  // back as one result.
  struct iovec iov[2] = {{const_cast<uint8_t*>(answer), 8}, {const_cast<uint8_t*>(answer + 8), 8}};
  EXPECT_EQ(p.server->sendVector(iov, 2), 16);
  uint8_t back[16];
  EXPECT_TRUE(p.client->receiveExact(back, sizeof back));
  EXPECT_EQ(std::memcmp(back, answer, sizeof back), 0);

  // A clean close reads as 0, as a plain socket's does.
  shutdown(p.fds[1], SHUT_RDWR);
  // After the client end is shut down, the server's next read returns 0.
  EXPECT_EQ(p.server->receive(chunk.data(), chunk.size()), 0);
}

TEST(SMPPSocketTLS, WhatTheServerRefuses) {
  ASSERT_EQ(Certs::get().error(), "");
  struct Case {
    const char* name;
    std::function<void(int fd)> peer;  // writes to the server's peer end
  };
  // Each case writes octets that are not TLS straight to the server's peer. The server must then
  // fail with -EPROTO, stay handshaking and record a reason.
  const std::vector<Case> cases = {
      {"plain SMPP bind", [](int fd) {
         const uint8_t bind[] = {0, 0, 0, 23, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1,
                                 'a', 0, 'b', 0, 0, 0x34, 0};
         ASSERT_EQ(write(fd, bind, sizeof bind), static_cast<ssize_t>(sizeof bind));
       }},
      {"random octets", [](int fd) {
         std::vector<uint8_t> junk(700);
         // A fixed pattern, so any failure can be repeated exactly.
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 17);
         ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Each case gets a new socketpair and context; both descriptors are closed at the end because
    // the socket leaves them open.
    SMPPSocketTLS server(fds[0], serverContext(), Role::kServer);
    c.peer(fds[1]);
    uint8_t buf[64];
    EXPECT_EQ(server.receive(buf, sizeof buf), -EPROTO);
    EXPECT_TRUE(server.handshaking());
    EXPECT_NE(server.failureText(), "");
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(SMPPSocketTLS, OldProtocolVersionsAreRefused) {
  ASSERT_EQ(Certs::get().error(), "");
  // A client that offers at most TLS 1.1 (its own context allows it).
  SSL_CTX* old = SSL_CTX_new(TLS_client_method());
  // Security level 0 keeps the library itself from ruling out TLS 1.0 and 1.1 on this client, so
  // the refusal has to come from the server's context.
  SSL_CTX_set_security_level(old, 0);
  SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
  SSL_CTX_set_verify(old, SSL_VERIFY_NONE, nullptr);
  // The deleter hands ownership of the raw context to the smart pointer.
  tls::ContextPtr oldCtx(old, SSL_CTX_free);
  Pair p(serverContext(), oldCtx);
  EXPECT_FALSE(p.handshake());
  // The server never completes, and its failure text names the version refusal.
  EXPECT_TRUE(p.server->handshaking());
  EXPECT_NE(p.server->failureText().find("unsupported protocol"), std::string::npos)
      << p.server->failureText();
}

TEST(SMPPSocketTLS, ClientVerifiesTheServer) {
  ASSERT_EQ(Certs::get().error(), "");
  struct Case {
    const char* name;
    const char* serverCert;
    const char* serverKey;
    std::string serverName;
    bool verify;
    bool ok;
    const char* reason;
  };
  // The name is what the client expects in the certificate. The IP address cases pass with the
  // same certificate as "localhost", and turning verification off lets the self-signed one
  // through.
  const std::vector<Case> cases = {
      {"trusted, right name", "server.pem", "server.key", "localhost", true, true, ""},
      {"trusted, IP address", "server.pem", "server.key", "127.0.0.1", true, true, ""},
      {"trusted, IPv6 address", "server.pem", "server.key", "::1", true, true, ""},
      {"trusted, wrong name", "server.pem", "server.key", "smsc.example.org", true, false,
       "hostname mismatch"},
      {"self-signed", "selfsigned.pem", "selfsigned.key", "localhost", true, false,
       "self-signed certificate"},
      {"self-signed, verification off", "selfsigned.pem", "selfsigned.key", "localhost", false, true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(serverContext(c.serverCert, c.serverKey), clientContext(c.verify), c.serverName);
    EXPECT_EQ(p.handshake(), c.ok);
    if (!c.ok) {
      // A verification failure shows up as -EPROTO from the client's handshaking send. The text
      // holds both a general phrase and the specific reason.
      EXPECT_EQ(p.clientResult, -EPROTO);
      EXPECT_NE(p.client->failureText().find("certificate verification failed"), std::string::npos)
          << p.client->failureText();
      EXPECT_NE(p.client->failureText().find(c.reason), std::string::npos) << p.client->failureText();
    }
  }
}

TEST(SMPPSocketTLS, ClientCertificateRequiredWhenAClientCAIsSet) {
  ASSERT_EQ(Certs::get().error(), "");
  // With a client CA configured, the server context refuses clients that present no certificate
  // signed by it.
  tls::ContextPtr strict = serverContext("server.pem", "server.key", "ca.pem");
  {
    SCOPED_TRACE("no client certificate");
    Pair p(strict, clientContext());
    EXPECT_FALSE(p.handshake());
    // TLS 1.3: the client learns of the refusal with its first read.
    uint8_t b[8];
    // The refusal reaches the client as either a close (0) or an error (negative), so both are
    // accepted.
    EXPECT_LE(p.client->receive(b, sizeof b), 0);
    EXPECT_NE(p.server->failureText(), "");
  }
  {
    SCOPED_TRACE("client certificate from the CA");
    tls::ContextPtr withCert = clientContext();
    // OpenSSL returns 1 on success; the certificate and key are added to a normal client context.
    ASSERT_EQ(SSL_CTX_use_certificate_file(withCert.get(), Certs::get().file("client.pem").c_str(),
                                           SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(withCert.get(), Certs::get().file("client.key").c_str(),
                                          SSL_FILETYPE_PEM), 1);
    Pair p(strict, withCert);
    EXPECT_TRUE(p.handshake()) << p.server->failureText();
  }
}

// Each bad file set must fail, and the error must quote the path of the file at fault.
TEST(TlsContext, BadFilesGiveAnErrorNamingTheFile) {
  ASSERT_EQ(Certs::get().error(), "");
  const Certs& c = Certs::get();
  struct Case {
    const char* name;
    tls::ServerFiles files;
    std::string expected;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"missing certificate", {c.file("nope.pem"), c.file("server.key"), ""},
       "cannot read certificate \"" + c.file("nope.pem") + "\""},
      {"key is a certificate", {c.file("server.pem"), c.file("server.pem"), ""},
       "cannot read private key \"" + c.file("server.pem") + "\""},
      {"encrypted key", {c.file("server.pem"), c.file("encrypted.key"), ""},
       "cannot read private key \"" + c.file("encrypted.key") + "\""},
      {"key of another certificate", {c.file("server.pem"), c.file("other.key"), ""},
       "private key \"" + c.file("other.key") + "\" does not match certificate \"" +
           c.file("server.pem") + "\""},
      {"missing client CA", {c.file("server.pem"), c.file("server.key"), c.file("nope-ca.pem")},
       "cannot read client CA \"" + c.file("nope-ca.pem") + "\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string error;
    EXPECT_FALSE(tls::makeServerContext(k.files, error));
    EXPECT_NE(error.find(k.expected), std::string::npos) << error;
  }
  std::string error;
  // The client context fails in the same way when its CA file is missing.
  EXPECT_FALSE(tls::makeClientContext({true, c.file("nope-ca.pem")}, error));
  EXPECT_NE(error.find("cannot read CA file \"" + c.file("nope-ca.pem") + "\""), std::string::npos);
}

// The session side: a TLS connection that never finishes its handshake is
// closed by supervision 10 s after it was accepted (on the session's clock).
TEST(SMPPSocketTLS, SessionClosesAHandshakeThatDoesNotFinishInTenSeconds) {
  ASSERT_EQ(Certs::get().error(), "");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The clock moves only when the test advances it, so the deadline can be tested to the
  // microsecond.
  ManualClock clock;
  SMPPSessionServer session(clock, fds[0], true, false);
  session.attach(std::make_unique<SMPPSocketTLS>(fds[0], serverContext(), Role::kServer), true);
  EXPECT_TRUE(session.encrypted());
  EXPECT_TRUE(session.handshaking());
  // The deadline is 10 s on the session's clock from the moment of attach.
  EXPECT_EQ(session.nextDeadlineUs(), clock.nowUs() + SMPPSocketTLS::kHandshakeDeadlineUs);
  // Half a ClientHello, then nothing.
  const uint8_t partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  ASSERT_EQ(write(fds[1], partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
  EXPECT_FALSE(session.run());
  EXPECT_FALSE(session.timedCheck());
  // The boundary case: one microsecond before the deadline the check still passes; at exactly
  // 10,000,000 µs it fires.
  clock.advanceUs(SMPPSocketTLS::kHandshakeDeadlineUs - 1);
  EXPECT_FALSE(session.timedCheck());
  clock.advanceUs(1);
  EXPECT_TRUE(session.timedCheck());
  close(fds[1]);
}

// What the client sends along with its part of the handshake reaches the
// session's transport hook decrypted, before anything else reads it: the
// early-data rule of admission judges that, not the ClientHello.
class RecordingSession : public SMPPSessionServer {
 public:
  using SMPPSessionServer::SMPPSessionServer;
  // Keeps the octets it is given and counts the calls; returning false refuses the connection.
  bool onTransportEstablished(const uint8_t* data, size_t length) override {
    early.assign(data, data + length);
    ++calls;
    return refuse == false;
  }
  std::vector<uint8_t> early;
  int calls = 0;
  bool refuse = false;
};

TEST(SMPPSocketTLS, DataSentWithTheHandshakeIsGivenDecryptedToTheSession) {
  ASSERT_EQ(Certs::get().error(), "");
  // Runs once with the hook accepting and once with it refusing.
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "hook refuses" : "hook accepts");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ManualClock clock;
    RecordingSession session(clock, fds[0], true, false);
    session.refuse = refuse;
    session.attach(std::make_unique<SMPPSocketTLS>(fds[0], serverContext(), Role::kServer), true);
    SMPPSocketTLS client(fds[1], clientContext(), Role::kClient, "localhost");
    uint8_t none[1];
    // After the ClientHello the client waits for the server, so the step reports -EAGAIN.
    EXPECT_EQ(client.send(none, 0), -EAGAIN);  // ClientHello
    EXPECT_FALSE(session.run());                // ServerHello .. server Finished
    EXPECT_EQ(session.calls, 0);
    // This send returns 0 because the client's handshake is now finished.
    EXPECT_EQ(client.send(none, 0), 0);         // client Finished: the client is up
    ASSERT_FALSE(client.handshaking());
    std::vector<uint8_t> junk(400);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 31 + 5);
    // The 400 octets are written before the session runs again, so they travel with the end of the
    // handshake.
    ASSERT_EQ(client.send(junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    session.run();
    // The hook fires once with all 400 decrypted octets, and a refusal leaves the session dead.
    EXPECT_EQ(session.calls, 1);
    EXPECT_TRUE(session.early == junk);
    EXPECT_EQ(session.isDead(), refuse);
    close(fds[1]);
  }
}

}  // namespace
