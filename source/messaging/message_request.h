// The body of POST /v1/messages, read and checked before anything is sent:
// a request either reads whole into a MessageRequest or is refused with the
// member at fault and why (the 400 answer), never half taken.
//
// Members: "from" (the sender, up to 20 characters), "to" (a number or a
// list of 1 to 1,000; digits with an optional leading "+"), "text" (UTF-8)
// or "hex" (binary octets), "encoding" ("auto", "gsm7", "ucs2", "latin1",
// "binary"; "hex" goes with "binary" only), "receipt" ("none", "final",
// "failure"), "validity_s" (1 to 604,800), "schedule_at" (UTC,
// "YYYY-MM-DDTHH:MM:SSZ"), "client_ref" (up to 64 characters),
// "callback_url" (http or https). A member not in this list is refused, so
// that a misspelt one is not silently ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/text_encoding.h"

namespace messaging {

enum class ReceiptWanted { None, Final, Failure };

struct MessageRequest {
  std::string from;
  std::vector<std::string> to;
  // The text in UTF-8, or the octets when binary.
  std::string content;
  TextEncoding encoding = TextEncoding::Auto;
  ReceiptWanted receipt = ReceiptWanted::None;
  std::optional<uint32_t> validitySeconds;
  std::optional<int64_t> scheduleAt;  // seconds since the epoch
  std::string clientRef;
  std::string callbackUrl;
};

struct RequestError {
  std::string member;  // empty for the body as a whole
  std::string reason;
  // Where a body that is not JSON went wrong (octet offset), for the log.
  size_t position = 0;
};

constexpr size_t kMaxRecipients = 1000;

// Reads body; false with error filled when it is refused. The reason quotes
// no input; the member is the sender's own name for it and goes back in the
// answer only: a log line gets the reason and the position.
bool parseMessageRequest(std::string_view body, MessageRequest& out, RequestError& error);

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since the epoch; false for anything
// else (other zones, fractions, impossible dates).
bool parseUtcTime(std::string_view text, int64_t& out);

}  // namespace messaging
