/*
 * Builds OpenSSL contexts for the listeners and the outbound connections, and turns every failure
 * into a message that names the file at fault. newContext applies the protocol floor, options and
 * passphrase refusal common to both kinds. makeServerContext and makeClientContext then add
 * certificates, keys and verification. ReloadableServerContext keeps the last good context and its
 * files under one mutex: reloadIfHungUp rebuilds it when the hangup count moves, and current()
 * hands out shared pointers that outlive a swap. Messages come from draining OpenSSL's per-thread
 * error queue through takeErrorText.
 */
#include "runtime/tls_context.h"

#include "runtime/log.h"
#include "runtime/signals.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tls {

namespace {

// Refuses every passphrase prompt: OpenSSL would otherwise read one from
// the terminal, and a daemon must fail with a message instead.
int noPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

ContextPtr newContext(const SSL_METHOD* method, std::string& error) {
  SSL_CTX* raw = SSL_CTX_new(method);
  if (raw == nullptr) {
    error = "cannot create a TLS context: " + takeErrorText();
    return nullptr;
  }
  ContextPtr ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  SSL_CTX_set_security_level(raw, 2);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The session's output buffer moves and grows between retries of a write.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A callback that returns 0 gives no passphrase, so loading an encrypted key fails instead of
  // prompting.
  SSL_CTX_set_default_passwd_cb(raw, noPassphrase);
  return ctx;
}

std::string quoted(const std::string& file) { return "\"" + file + "\""; }

}  // namespace

std::string takeErrorText() {
  std::string text;
  unsigned long e;
  // This drains every queued error and joins them with "; ". An empty queue gives "unknown TLS
  // error", so a message never ends in an empty reason.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

ContextPtr makeServerContext(const ServerFiles& files, std::string& error) {
  // Clearing the queue first keeps errors left by earlier calls on this thread out of this
  // context's message.
  ERR_clear_error();
  ContextPtr ctx = newContext(TLS_server_method(), error);
  if (!ctx) return nullptr;
  SSL_CTX* raw = ctx.get();
  // Sessions are not resumed: no tickets to write after the handshake.
  SSL_CTX_set_num_tickets(raw, 0);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  if (files.certFile.empty() || files.keyFile.empty()) {
    error = "a certificate file and a key file are both required";
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(raw, files.certFile.c_str()) != 1) {
    error = "cannot read certificate " + quoted(files.certFile) + ": " + takeErrorText();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(raw, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Peeking leaves the error queued, so takeErrorText still includes it in the mismatch message.
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      error = "private key " + quoted(files.keyFile) + " does not match certificate " +
              quoted(files.certFile) + ": " + takeErrorText();
      return nullptr;
    }
    error = "cannot read private key " + quoted(files.keyFile) +
            " (missing, unreadable, not PEM, or protected by a passphrase): " + takeErrorText();
    return nullptr;
  }
  // This second check catches a mismatch that loading the key did not report.
  if (SSL_CTX_check_private_key(raw) != 1) {
    error = "private key " + quoted(files.keyFile) + " does not match certificate " +
            quoted(files.certFile) + ": " + takeErrorText();
    return nullptr;
  }
  if (!files.clientCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(raw, files.clientCAFile.c_str(), nullptr) != 1) {
      error = "cannot read client CA " + quoted(files.clientCAFile) + ": " + takeErrorText();
      return nullptr;
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCAFile.c_str());
    // The list of CA names tells clients which CAs are accepted. If it cannot be read,
    // verification is still required.
    if (names != nullptr) SSL_CTX_set_client_CA_list(raw, names);
    // With FAIL_IF_NO_PEER_CERT, a client that sends no certificate fails the handshake.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

ContextPtr makeClientContext(const ClientOptions& options, std::string& error) {
  ERR_clear_error();
  ContextPtr ctx = newContext(TLS_client_method(), error);
  if (!ctx) return nullptr;
  SSL_CTX* raw = ctx.get();
  if (!options.verify) {
    // With verification off, no CA store is loaded at all.
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (!options.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(raw, options.caFile.c_str(), nullptr) != 1) {
      error = "cannot read CA file " + quoted(options.caFile) + ": " + takeErrorText();
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    error = "cannot load the system's trusted certificates: " + takeErrorText();
    return nullptr;
  }
  return ctx;
}

bool ReloadableServerContext::load(const ServerFiles& files, std::string& error) {
  // The context is built before the lock is taken, so reading the files never blocks current(). A
  // failure leaves the old context and files untouched.
  ContextPtr fresh = makeServerContext(files, error);
  if (!fresh) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(fresh);
  files_ = files;
  return true;
}

bool ReloadableServerContext::reload(std::string& error) {
  ServerFiles files;
  {
    // The files are copied out and the lock released before load runs, because load takes the same
    // lock and std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    files = files_;
  }
  return load(files, error);
}

void ReloadableServerContext::reloadIfHungUp(unsigned& seen, const void* owner, const char* component,
                                             const char* function, const char* what) {
  unsigned hangups = hangupGeneration.load(std::memory_order_relaxed);
  if (hangups == seen) return;
  // seen moves forward even when the reload fails, so a failed reload is retried only on the next
  // SIGHUP. For example, seen 0 with two SIGHUPs gives one reload and seen 2.
  seen = hangups;
  std::string error;
  if (reload(error)) {
    logApplication(INFO, owner, component, function, "Reloaded the %s TLS certificate and key", what);
  } else {
    logApplication(WARNING, owner, component, function,
                   "Reloading the %s TLS certificate failed (%s); keeping the previous one", what,
                   error.c_str());
  }
}

ContextPtr ReloadableServerContext::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each connection keeps its own copy of the pointer, so a later swap of context_ leaves live
  // connections on their context.
  return context_;
}

}  // namespace tls
