// What a webhook or callback may be: where the daemon may call, and how a
// receiver knows a call is the daemon's.
//
// A customer names the URL, so a URL must not make the daemon call into the
// operator's own network: an address that is loopback, private, link-local,
// shared (carrier-grade NAT), unspecified or multicast is refused unless
// private callbacks are allowed ("messaging.allow_private_callbacks").
//
// Signature: header "Tandrel-Signature: t=UNIX,v1=HEX", HEX the lower-case
// HMAC-SHA256 with the ESME's webhook secret over "UNIX.body".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/net_address.h"

namespace messaging {

// The parts of an http or https URL the policy needs; false when it is not
// one (another scheme, no host, user information, a bad port).
struct CallbackUrl {
  bool https = false;
  std::string host;  // without brackets for IPv6
  int port = 0;
  std::string target;  // path and query, "/" when none
};
bool parseCallbackUrl(std::string_view url, CallbackUrl& out);

// True for an address a customer may not make the daemon call.
bool isPrivateAddress(const net::IPAddress& address);

// The host's addresses (a literal address, or what the resolver answers;
// blocking, so never on a loop thread) and whether every one is allowed.
// Empty reason when allowed; otherwise why not, for the 400 answer or the
// load error.
inline constexpr const char* kCallbackHostUnresolved = "its host does not resolve";
std::string checkCallbackUrl(std::string_view url, bool allowPrivate,
                             std::vector<net::IPAddress>* addresses = nullptr);

// The value of the "Tandrel-Signature" header for body sent at unixTime.
std::string signWebhook(std::string_view secret, int64_t unixTime, std::string_view body);

}  // namespace messaging
