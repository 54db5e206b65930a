// Receipts the system writes itself (simulator target set, ELI rejections):
// whether one is due and its text. The deliver_sm body around the text is
// built by the codec's receipt builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Message states used in local receipts.
constexpr uint8_t kMessageStateDelivered = 2;
constexpr uint8_t kMessageStateExpired = 3;
constexpr uint8_t kMessageStateDeleted = 4;
constexpr uint8_t kMessageStateUndeliverable = 5;
constexpr uint8_t kMessageStateAccepted = 6;

// The low two bits of registered_delivery: 1 always, 2 only for a state
// other than delivered, 3 only for delivered, 0 never.
bool localReceiptWanted(uint8_t registeredDelivery, uint8_t messageState);

// "DELIVRD", "UNDELIV", "EXPIRED" (states 3, 4, 6) or "UNKNOWN".
const char* receiptStatText(uint8_t messageState);

// "id:%s sub:000 dlvrd:%03d submit date:%s done date:%s stat:%s err:%03d
// text:", both dates nowUs in UTC as "%y%m%d%H%M" (empty when the time cannot
// be converted).
std::string formatLocalReceiptText(std::string_view messageId, uint8_t messageState,
                                   uint8_t errorCode, uint64_t nowUs);
