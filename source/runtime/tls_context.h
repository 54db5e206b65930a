// TLS contexts of the daemon: one per listener (certificate and key, and
// optionally the CA that client certificates must chain to) and one per
// kind of outbound connection (verification on or off, trusted CAs).
// Only TLS 1.2 and 1.3 at OpenSSL security level 2; no renegotiation, no
// compression. Contexts are shared: a connection keeps the context it was
// made with, so a reload never pulls one out from under a live connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace tls {

using ContextPtr = std::shared_ptr<SSL_CTX>;

struct ServerFiles {
  std::string certFile;      // PEM chain, leaf first
  std::string keyFile;       // PEM private key, not encrypted
  std::string clientCAFile;  // empty: no client certificate asked for
};

// Builds a server context from the files. On failure returns null and error
// says what is wrong and names the file ("cannot read private key
// \"k.pem\": ..."). Keys protected by a passphrase are refused (the daemon
// has no one to ask for it).
ContextPtr makeServerContext(const ServerFiles& files, std::string& error);

struct ClientOptions {
  bool verify = true;   // the peer's certificate must chain to a trusted CA and name the host
  std::string caFile;   // empty: the system's trust store
};
ContextPtr makeClientContext(const ClientOptions& options, std::string& error);

// The OpenSSL errors queued on this thread as one line (emptied).
std::string takeErrorText();

// A server context that can be rebuilt from its files (SIGHUP): readers
// take the current one per connection; a reload that fails keeps the old.
class ReloadableServerContext {
 public:
  // False (and error set) when the files do not make a context.
  bool load(const ServerFiles& files, std::string& error);
  // Rebuilds from the files of the last successful load.
  bool reload(std::string& error);
  // SIGHUP: when one came since `seen` (moved forward), reloads and logs the
  // outcome as `component`/`function` of `owner`, naming the listener
  // (`what`: "SMPP", "API"). A failed reload keeps the previous certificate.
  void reloadIfHungUp(unsigned& seen, const void* owner, const char* component, const char* function,
                      const char* what);
  ContextPtr current() const;

 private:
  mutable std::mutex mutex_;
  ContextPtr context_;
  ServerFiles files_;
};

}  // namespace tls
