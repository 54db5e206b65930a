#include "downstream/bind_auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/net_address.h"

const ESMEEntry* findESMEForPeer(const ZorbelConfiguration& config, const std::string& peerIP,
                                 const std::string& systemId, std::string* foundKey) {
  if (const ESMEEntry* esme = config.findESME(systemId)) {
    if (foundKey != nullptr) *foundKey = systemId;
    return esme;
  }
  std::string key;
  key.reserve(peerIP.size() + systemId.size() + 2);
  key += '[';
  key += peerIP;
  key += ']';
  key += systemId;
  const ESMEEntry* esme = config.findESME(key);
  if (foundKey != nullptr) *foundKey = esme != nullptr ? key : systemId;
  return esme;
}

bool namesConfiguredESME(const ZorbelConfiguration& config, const std::string& systemId) {
  if (config.findESME(systemId) != nullptr) return true;
  // Per-address keys sort together under "[", one walk over them.
  for (auto it = config.confESME.lower_bound("["); it != config.confESME.end(); ++it) {
    const std::string& key = it->first;
    if (key.empty() || key[0] != '[') break;
    size_t close = key.find(']');
    if (close != std::string::npos && key.compare(close + 1, std::string::npos, systemId) == 0) {
      return true;
    }
  }
  return false;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Compare a with itself when the lengths differ, so the work done still
  // depends on nothing but the lengths.
  const bool sameLength = a.size() == b.size();
  const char* other = sameLength ? b.data() : a.data();
  if (a.empty()) return sameLength;
  return (CRYPTO_memcmp(a.data(), other, a.size()) == 0) & sameLength;
}

bool bcryptMatches(const std::string& password, const std::string& storedHash) {
  if (storedHash.size() < 4 || storedHash[0] != '$' || storedHash[1] != '2' ||
      (storedHash[2] != 'a' && storedHash[2] != 'b' && storedHash[2] != 'y') ||
      storedHash[3] != '$') {
    return false;
  }
  // struct crypt_data is large (tens of KiB): keep it off the loop's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* result = crypt_r(password.c_str(), storedHash.c_str(), data.get());
  // libxcrypt reports failure with NULL or with a text starting with '*'.
  if (result == nullptr || result[0] == '*') return false;
  size_t resultLength = std::strlen(result);
  if (resultLength < storedHash.size()) return false;
  return CRYPTO_memcmp(result, storedHash.data(), storedHash.size()) == 0;
}

namespace {

bool parseIPv4(const std::string& text, uint32_t& out) {
  in_addr addr{};
  if (inet_aton(text.c_str(), &addr) == 0) return false;
  out = ntohl(addr.s_addr);
  return true;
}

}  // namespace

bool allowedIPMatches(std::string_view entry, const std::string& peerIP) {
  if (entry.find(':') != std::string_view::npos || peerIP.find(':') != std::string::npos) {
    // IPv6 on either side: an address or a block "v6/n", compared as
    // addresses, so any text form of the same address matches.
    net::IPNetwork block;
    net::IPAddress peer;
    return net::parseIPNetwork(entry, block) && block.prefixBits > 0 &&
           net::parseIPAddress(peerIP, peer) &&
           net::networkContains(block, peer);
  }
  uint32_t peer = 0;
  if (!parseIPv4(peerIP, peer)) return false;
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) {
    uint32_t address = 0;
    return parseIPv4(std::string(entry), address) && address == peer;
  }
  uint32_t address = 0;
  if (!parseIPv4(std::string(entry.substr(0, slash)), address)) return false;
  std::string lengthText(entry.substr(slash + 1));
  char* end = nullptr;
  long prefix = std::strtol(lengthText.c_str(), &end, 10);
  if (end == lengthText.c_str() || prefix <= 0) return false;
  if (prefix >= 32) return address == peer;
  uint32_t mask = ~uint32_t{0} << (32 - prefix);
  return (address & mask) == (peer & mask);
}

bool peerAllowed(const std::vector<std::string>& allowedIPs, const std::string& peerIP) {
  if (allowedIPs.empty()) return true;
  for (const std::string& entry : allowedIPs) {
    if (allowedIPMatches(entry, peerIP)) return true;
  }
  return false;
}
