// What the webhook relay reads: a deliver_sm body an SMSC sent (a receipt
// or an MO) turned into its JSON event, and a queued call read back. Any
// input is read whole or refused; an event read is a JSON object with its
// type, and a call read back encodes to the same call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "messaging/webhook_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string event;
  if (messaging::webhookEventOf(data, size, 1797207377000000ULL, event)) {
    const nlohmann::json parsed = nlohmann::json::parse(event, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("type")) __builtin_trap();
  }
  messaging::WebhookCall call, again;
  if (messaging::decodeWebhookCall(std::string_view(reinterpret_cast<const char*>(data), size), call)) {
    if (!messaging::decodeWebhookCall(messaging::encodeWebhookCall(call), again)) __builtin_trap();
    if (again.url != call.url || again.esme != call.esme || again.get != call.get) __builtin_trap();
  }
  return 0;
}
