// The text of a delivery receipt as SMSCs write it into short_message:
//
//   id:<id> sub:<n> dlvrd:<n> submit date:<date> done date:<date> stat:<word> err:<n> text:...
//
// read with sscanf rules (a word is a run of non-blank characters, a blank in
// the layout matches any run of white space, including none; the text ends at
// its first NUL), except that every word has an upper bound: a longer word
// stops the scan as a mismatch would. Pure: no allocation, the words are views
// into the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Word bounds. The id fits the message_id field (65 octets with its NUL), a
// date the SMPP time field (17 with NUL); the longest state word has 13
// letters, so 16 leaves room without letting garbage through.
constexpr size_t kReceiptIdWordMax = 64;
constexpr size_t kReceiptDateWordMax = 16;
constexpr size_t kReceiptStatWordMax = 16;

// Receipt states (message_state values).
constexpr uint8_t kReceiptStateEnroute = 1;
constexpr uint8_t kReceiptStateDelivered = 2;
constexpr uint8_t kReceiptStateExpired = 3;
constexpr uint8_t kReceiptStateDeleted = 4;
constexpr uint8_t kReceiptStateUndeliverable = 5;
constexpr uint8_t kReceiptStateAccepted = 6;
constexpr uint8_t kReceiptStateUnknown = 7;
constexpr uint8_t kReceiptStateRejected = 8;

struct ReceiptText {
  // Values in the order the layout reads them; a value the scan did not
  // reach stays empty (0 for error).
  std::string_view id;
  std::string_view submitDate;
  std::string_view doneDate;
  std::string_view stat;
  int32_t error = 0;
  // All five values were read. Only then do id, stat and error count.
  bool complete = false;
};

// Scans text. A number beyond the 32-bit range is held at its limit.
void scanReceiptText(std::string_view text, ReceiptText& out);

// State of an exact stat word ("DELIVRD" -> 2); 0 for any other word.
uint8_t receiptStateOfWord(std::string_view word);

// State of the first state word, in table order (ENROUTE, DELIVERED,
// DELIVRD, EXPIRED, DELETED, UNDELIVERABLE, UNDELIV, ACCEPTED, ACCEPTD,
// UNKNOWN, REJECTED, REJECTD, SKIPPED), contained anywhere in text up to
// its first NUL; 0 when none is.
uint8_t searchReceiptState(std::string_view text);
