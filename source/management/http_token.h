// The management API's credential table: the one API client allowed to obtain
// tokens, the tokens issued to it, and the built-in token that opens the API
// while no client is configured.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "management/http_request.h"
#include "runtime/clock.h"

class TokenStore {
 public:
  static constexpr uint64_t kTokenLifetimeUs = 900ULL * 1000000ULL;
  static constexpr uint64_t kBuiltinLifetimeUs = 7776000000000ULL;  // 90 days
  static constexpr size_t kTokenLength = 32;

  explicit TokenStore(Clock& clock);

  // Replaces the client. Both strings set: that client may obtain tokens.
  // Both empty: no client, and `builtinToken` (unless empty) is accepted for
  // 90 days from now. One of them empty: nobody gets in. Logs a WARNING when
  // the built-in token becomes active, since it is a shared, well-known secret.
  void setClient(const std::string& clientId, const std::string& clientSecret,
                 const std::string& builtinToken);

  // Runs the token endpoint on a parsed form; returns the HTTP status and, for
  // 200, the JSON answer in `body` (empty otherwise).
  int issueToken(const http::FormMap& form, std::string& body);

  // True when the "authorization" header holds "Bearer " and a token that is
  // known and not expired. Tokens are compared in constant time.
  bool checkBearerToken(const http::HeaderMap& headers);

  // 32 characters of [0-9A-Za-z] from the kernel's random source; empty when
  // that source fails.
  static std::string generateToken();

 private:
  struct Client {
    std::string id;
    std::string secret;
  };

  Clock& clock_;
  // Taken by setClient (start-up thread) and by the REST thread.
  std::mutex mutex_;
  std::map<std::string, uint64_t> tokens_;  // token -> expiry, µs since the epoch
  std::map<std::string, Client> clients_;   // at most one
  std::string builtinToken_;                // the one entered by setClient, if any
};

// Byte-for-byte comparison whose duration does not depend on where the
// strings differ (only on their lengths).
bool constantTimeEquals(const std::string& a, const std::string& b);
