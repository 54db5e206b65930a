/*
 * Decides whether a locally written delivery receipt is due and builds its text. The decision
 * reads only the low two bits of registered_delivery and compares the message state with the
 * delivered state. The text maps the state to a stat word, prints the current time in UTC into
 * both date fields, and is cut to a fixed buffer.
 */
#include "downstream/deliver_queue_receipt.h"

#include <cstdio>
#include <ctime>

// Only bits 0 and 1 count, so 0x11 acts as 1 (always) and 0x1C acts as 0 (never).
bool localReceiptWanted(uint8_t registeredDelivery, uint8_t messageState) {
  switch (registeredDelivery & 0x03) {
    case 1: return true;
    case 2: return messageState != kMessageStateDelivered;
    case 3: return messageState == kMessageStateDelivered;
    default: return false;
  }
}

const char* receiptStatText(uint8_t messageState) {
  switch (messageState) {
    case kMessageStateDelivered: return "DELIVRD";
    case kMessageStateUndeliverable: return "UNDELIV";
    case kMessageStateExpired:
    case kMessageStateDeleted:
    case kMessageStateAccepted: return "EXPIRED";
    default: return "UNKNOWN";
  }
}

std::string formatLocalReceiptText(std::string_view messageId, uint8_t messageState,
                                   uint8_t errorCode, uint64_t nowUs) {
  char date[32] = "";
  time_t seconds = static_cast<time_t>(nowUs / 1000000);
  struct tm utc;
  // If the conversion or formatting fails, the date is emptied so both date fields print nothing
  // rather than partial text.
  if (gmtime_r(&seconds, &utc) == nullptr || strftime(date, sizeof date, "%y%m%d%H%M", &utc) == 0) {
    date[0] = '\0';
  }
  char text[512];
  int n = snprintf(text, sizeof text,
                   "id:%.*s sub:000 dlvrd:%03d submit date:%s done date:%s stat:%s err:%03d text:",
                   static_cast<int>(messageId.size()), messageId.data(),
                   messageState == kMessageStateDelivered ? 1 : 0, date, date,
                   receiptStatText(messageState), static_cast<int>(errorCode));
  if (n < 0) return std::string();
  // snprintf returns the length it would have written, so text longer than 511 bytes is copied
  // only as far as the buffer holds, without its terminator.
  return std::string(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                                 : sizeof text - 1);
}
