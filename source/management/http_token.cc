#include "management/http_token.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "runtime/log.h"

namespace {

constexpr const char* kComponent = "Application";
constexpr std::string_view kBearer = "Bearer ";
constexpr char kTokenAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kAlphabetSize = 62;
// Bytes at or above this value are drawn again so that every character is
// equally likely (248 = 4 * 62).
constexpr unsigned kUnbiasedLimit = 248;

const std::string* formValue(const http::FormMap& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? nullptr : &it->second;
}

// There is no safe fallback for a credential: when the kernel's source
// fails, no token is issued at all.
bool fillRandom(unsigned char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(buffer + done, size - done, 0);
    if (n == -1) {
      if (errno == EINTR) continue;
      logApplication(WARNING, nullptr, kComponent, "generateToken", "getrandom failed: errno %d", errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    // Still touch the bytes so that a length mismatch costs about the same.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TokenStore::TokenStore(Clock& clock) : clock_(clock) {}

void TokenStore::setClient(const std::string& clientId, const std::string& clientSecret,
                           const std::string& builtinToken) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.clear();
  // A built-in token entered by an earlier call does not outlive the rule
  // that let it in.
  if (!builtinToken_.empty()) tokens_.erase(builtinToken_);
  builtinToken_.clear();
  if (!clientId.empty() && !clientSecret.empty()) {
    clients_[clientId] = Client{clientId, clientSecret};
    return;
  }
  if (clientId.empty() && clientSecret.empty() && !builtinToken.empty()) {
    tokens_[builtinToken] = clock_.nowUs() + kBuiltinLifetimeUs;
    builtinToken_ = builtinToken;
    logApplication(WARNING, nullptr, kComponent, "setClient",
                   "Built-in API token is enabled (auth.builtin_token); set auth.client_id and "
                   "auth.client_secret or empty auth.builtin_token to disable it");
  }
}

std::string TokenStore::generateToken() {
  std::string token;
  token.reserve(kTokenLength);
  unsigned char buffer[64];
  while (token.size() < kTokenLength) {
    if (!fillRandom(buffer, sizeof buffer)) return {};
    for (unsigned char b : buffer) {
      if (b >= kUnbiasedLimit) continue;
      token.push_back(kTokenAlphabet[b % kAlphabetSize]);
      if (token.size() == kTokenLength) break;
    }
  }
  return token;
}

int TokenStore::issueToken(const http::FormMap& form, std::string& body) {
  body.clear();
  const std::string* scope = formValue(form, "scope");
  if (scope == nullptr || *scope != "api") return 400;
  const std::string* grant = formValue(form, "grant_type");
  if (grant == nullptr) return 400;
  if (*grant == "refresh_token") return formValue(form, "refresh_token") == nullptr ? 400 : 401;
  if (*grant != "client_credentials") return 400;
  const std::string* id = formValue(form, "client_id");
  const std::string* secret = formValue(form, "client_secret");
  if (id == nullptr || secret == nullptr) return 400;

  std::lock_guard<std::mutex> lock(mutex_);
  auto client = clients_.find(*id);
  if (client == clients_.end()) return 401;
  if (!constantTimeEquals(*secret, client->second.secret)) return 401;

  uint64_t now = clock_.nowUs();
  // Expired tokens are refused anyway; dropping them here bounds the table.
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    it = now >= it->second ? tokens_.erase(it) : std::next(it);
  }
  std::string token = generateToken();
  if (token.empty()) return 500;
  tokens_[token] = now + kTokenLifetimeUs;

  // Members in this order: access_token, expires_in, refresh_token, token_type.
  nlohmann::json answer;
  answer["access_token"] = token;
  answer["expires_in"] = kTokenLifetimeUs / 1000000;
  answer["refresh_token"] = token;
  answer["token_type"] = "access";
  body = answer.dump();
  return 200;
}

bool TokenStore::checkBearerToken(const http::HeaderMap& headers) {
  auto it = headers.find("authorization");
  if (it == headers.end()) return false;
  const std::string& value = it->second;
  if (value.size() < 8 || value.compare(0, kBearer.size(), kBearer) != 0) return false;
  std::string presented = value.substr(kBearer.size());

  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t now = clock_.nowUs();
  // Every stored token is compared, so the time taken says nothing about how
  // close the presented one came to a valid token.
  bool valid = false;
  for (const auto& [token, expiry] : tokens_) {
    bool same = constantTimeEquals(presented, token);
    valid |= same && now < expiry;
  }
  return valid;
}
