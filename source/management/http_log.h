// What of a management request or reply may reach a log line. Secrets never
// do (client secrets, tokens, passwords are masked), and nothing logged can
// start a line of its own (CR, LF and other control characters are escaped).
// Pure functions; no log is written here.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Control characters as "\r", "\n", "\t" or "\xNN"; everything else as is.
std::string escapeForLog(std::string_view text);

// An url-encoded form with the value of every secret-bearing key masked
// ("client_secret", "refresh_token", "access_token", "password", ...).
std::string formForLog(std::string_view body);

// A request or reply body as a log line may show it: forms as formForLog,
// JSON re-serialised with its secret members masked, anything else (and JSON
// that does not parse) only by its size.
std::string bodyForLog(std::string_view contentType, std::string_view body);

}  // namespace http
