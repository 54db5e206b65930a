#include "upstream/receipt_text.h"

#include <limits>

namespace {

// The layout, in scanf's notation:
//   "id:%s sub:%*d dlvrd:%*d submit date:%s done date:%s stat:%s err:%d text:"
// cut into steps once, so the scan compares each literal run at once instead
// of interpreting the layout one character at a time.
struct Step {
  enum Kind : uint8_t { Literal, Blanks, Word, SkipNumber, Number };
  Kind kind;
  std::string_view literal = {};
};

constexpr Step kLayout[] = {
    {Step::Literal, "id:"},   {Step::Word},       {Step::Blanks},          {Step::Literal, "sub:"},
    {Step::SkipNumber},       {Step::Blanks},     {Step::Literal, "dlvrd:"}, {Step::SkipNumber},
    {Step::Blanks},           {Step::Literal, "submit"}, {Step::Blanks},   {Step::Literal, "date:"},
    {Step::Word},             {Step::Blanks},     {Step::Literal, "done"}, {Step::Blanks},
    {Step::Literal, "date:"}, {Step::Word},       {Step::Blanks},          {Step::Literal, "stat:"},
    {Step::Word},             {Step::Blanks},     {Step::Literal, "err:"}, {Step::Number},
    {Step::Blanks},           {Step::Literal, "text:"},
};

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

// isspace in the C locale. Nearly every character of a receipt is above
// the space, which the first comparison settles.
bool isBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && (u == ' ' || (u >= '\t' && u <= '\r'));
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
  for (const Step& step : kLayout) {
    if (step.kind == Step::Blanks) {
      skipBlanks(text, pos);
      continue;
    }
    if (step.kind == Step::Literal) {
      if (text.substr(pos, step.literal.size()) != step.literal) break;
      pos += step.literal.size();
      continue;
    }
    skipBlanks(text, pos);
    if (pos >= text.size()) break;
    if (step.kind == Step::Word) {
      const size_t start = pos;
      while (pos < text.size() && !isBlank(text[pos])) ++pos;
      if (pos - start > kBounds[word]) break;
      *words[word++] = text.substr(start, pos - start);
      ++assigned;
    } else {
      int32_t value = 0;
      if (!readNumber(text, pos, value)) break;
      if (step.kind == Step::Number) {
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
