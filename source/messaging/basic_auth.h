// The credentials of an HTTP Basic "Authorization" header value:
// "Basic " base64(id ":" password). Outside input, read whole or refused.
#pragma once

#include <string>
#include <string_view>

namespace messaging {

// False for anything but well-formed Basic credentials with a non-empty
// id (no NUL in either part, at most 1 KiB of base64). The scheme name is
// matched without regard to case.
bool parseBasicCredentials(std::string_view value, std::string& id, std::string& password);

}  // namespace messaging
