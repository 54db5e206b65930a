// Address texts as the configuration, the whitelist file and "allowedips"
// give them: every parse either fails or gives an address whose standard
// text parses back to the same address, and a block always contains its
// own network address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/ip_whitelist.h"
#include "downstream/bind_auth.h"
#include "runtime/net_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  net::IPAddress address;
  if (net::parseIPAddress(text, address)) {
    net::IPAddress again;
    if (!net::parseIPAddress(net::formatIPAddress(address), again) || !(again == address)) std::abort();
    (void)net::screeningPrefix(net::formatIPAddress(address), 6);
  }
  net::IPNetwork block;
  if (net::parseIPNetwork(text, block)) {
    if (block.prefixBits < 0 || block.prefixBits > (block.address.family == AF_INET6 ? 128 : 32)) std::abort();
    if (!net::networkContains(block, block.address)) std::abort();
  }
  std::string_view entry = whitelistEntry(text);
  if (!entry.empty()) (void)whitelistKey(entry);
  // Half the input as the entry, the rest as the peer.
  (void)allowedIPMatches(text.substr(0, size / 2), text.substr(size / 2));
  return 0;
}
