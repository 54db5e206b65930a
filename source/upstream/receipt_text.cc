#include "upstream/receipt_text.h"

#include <limits>

namespace {

// The layout, in scanf's own notation; %s is a bounded word here.
constexpr std::string_view kLayout =
    "id:%s sub:%*d dlvrd:%*d submit date:%s done date:%s stat:%s err:%d text:";

struct StateWord {
  std::string_view word;
  uint8_t state;
};

// Table order is search order: the first word found in a text decides.
constexpr StateWord kStateWords[] = {
    {"ENROUTE", kReceiptStateEnroute},     {"DELIVERED", kReceiptStateDelivered},
    {"DELIVRD", kReceiptStateDelivered},   {"EXPIRED", kReceiptStateExpired},
    {"DELETED", kReceiptStateDeleted},     {"UNDELIVERABLE", kReceiptStateUndeliverable},
    {"UNDELIV", kReceiptStateUndeliverable}, {"ACCEPTED", kReceiptStateAccepted},
    {"ACCEPTD", kReceiptStateAccepted},    {"UNKNOWN", kReceiptStateUnknown},
    {"REJECTED", kReceiptStateRejected},   {"REJECTD", kReceiptStateRejected},
    {"SKIPPED", kReceiptStateRejected},
};

// isspace in the C locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view untilNul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

void skipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
}

// %d after its blanks: optional sign, at least one digit. Saturates instead
// of overflowing.
bool readNumber(std::string_view text, size_t& pos, int32_t& out) {
  size_t p = pos;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  const size_t firstDigit = p;
  constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  int64_t value = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    if (value < kLimit) value = value * 10 + (text[p] - '0');
    ++p;
  }
  if (p == firstDigit) return false;
  if (value > kLimit) value = kLimit;
  value = negative ? -value : value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  out = static_cast<int32_t>(value);
  pos = p;
  return true;
}

}  // namespace

void scanReceiptText(std::string_view input, ReceiptText& out) {
  out = ReceiptText{};
  const std::string_view text = untilNul(input);
  std::string_view* const words[] = {&out.id, &out.submitDate, &out.doneDate, &out.stat};
  constexpr size_t kBounds[] = {kReceiptIdWordMax, kReceiptDateWordMax, kReceiptDateWordMax,
                                kReceiptStatWordMax};
  size_t word = 0;
  int assigned = 0;
  size_t pos = 0;
  size_t f = 0;
  while (f < kLayout.size()) {
    const char fc = kLayout[f];
    if (fc == ' ') {
      skipBlanks(text, pos);
      ++f;
      continue;
    }
    if (fc != '%') {
      if (pos >= text.size() || text[pos] != fc) break;
      ++pos;
      ++f;
      continue;
    }
    const bool suppressed = kLayout[f + 1] == '*';
    const char conversion = kLayout[f + (suppressed ? 2 : 1)];
    f += suppressed ? 3 : 2;
    skipBlanks(text, pos);
    if (pos >= text.size()) break;
    if (conversion == 's') {
      const size_t start = pos;
      while (pos < text.size() && !isBlank(text[pos])) ++pos;
      if (pos - start > kBounds[word]) break;
      *words[word++] = text.substr(start, pos - start);
      ++assigned;
    } else {
      int32_t value = 0;
      if (!readNumber(text, pos, value)) break;
      if (!suppressed) {
        out.error = value;
        ++assigned;
      }
    }
  }
  out.complete = assigned == 5;
}

uint8_t receiptStateOfWord(std::string_view word) {
  for (const StateWord& s : kStateWords) {
    if (s.word == word) return s.state;
  }
  return 0;
}

uint8_t searchReceiptState(std::string_view input) {
  const std::string_view text = untilNul(input);
  for (const StateWord& s : kStateWords) {
    if (text.find(s.word) != std::string_view::npos) return s.state;
  }
  return 0;
}
