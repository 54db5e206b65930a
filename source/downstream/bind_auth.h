// The checks of an ESME bind that do not need a session: finding the ESME
// record for a peer, password and bcrypt verification, allowed addresses.
// Pure functions, so every rule can be tested from a table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"

// The ESME record for a bind: by system_id first, then by "[" + peerIP + "]"
// + system_id, which configures an ESME for one source address. nullptr
// when neither exists. Caller holds configLock and drops the pointer with it.
const ESMEEntry* findESMEForPeer(const ZorbelConfiguration& config, const std::string& peerIP,
                                 const std::string& systemId,
                                 std::string* key = nullptr);
// (key, when given, receives the configuration key that matched: the
// system_id or "[ip]system_id"; the system_id when none did.)

// True when a configured ESME binds under systemId: its record is keyed
// systemId or "[address]" + systemId for some address. Such an id never binds
// through the open (default) rule, or a stranger would share that ESME's
// receipts and MO. Caller holds configLock.
bool namesConfiguredESME(const ZorbelConfiguration& config, const std::string& systemId);

// Exact, case-sensitive comparison whose time does not depend on where the
// texts differ (only on their lengths).
bool constantTimeEquals(std::string_view a, std::string_view b);

// True when password hashes to storedHash with crypt_r. Only bcrypt hashes
// ("$2a$", "$2b$", "$2y$") are accepted; any other hash, and a crypt_r
// failure, fails. The result is compared in constant time over the stored
// hash's length.
bool bcryptMatches(const std::string& password, const std::string& storedHash);

// One "allowedips" entry against the peer: "a.b.c.d" must equal the peer;
// "a.b.c.d/N" compares the first N bits, where N = 0 or an unreadable N
// never matches. IPv6 entries ("2001:db8::7", "2001:db8::/64") match IPv6
// peers as addresses, whatever their text form. Unparsable addresses never
// match.
bool allowedIPMatches(std::string_view entry, const std::string& peerIP);
// An empty list admits every address; otherwise one entry must match.
bool peerAllowed(const std::vector<std::string>& allowedIPs, const std::string& peerIP);
