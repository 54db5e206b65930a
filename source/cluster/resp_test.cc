/*
 * Checks the RESP encoder and the incremental reader: one test compares the exact bytes of two
 * appended commands, one reads each valid reply whole and octet by octet, and one expects Invalid
 * for each malformed stream. The show helper flattens a reply tree into one string, so a whole
 * nested reply is checked by one expectation.
 */
#include "cluster/resp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A reply written back as text, to compare whole trees in one expectation.
std::string show(const resp::Reply& r) {
  using T = resp::Reply::Type;
  switch (r.type) {
    case T::Status: return "+" + r.text;
    case T::Error: return "-" + r.text;
    case T::Integer: return ":" + std::to_string(r.integer);
    // A bulk shows no length, so an empty bulk reads as "$" alone.
    case T::Bulk: return "$" + r.text;
    case T::Nil: return "nil";
    case T::Array: {
      std::string s = "[";
      for (size_t i = 0; i < r.elements.size(); ++i) s += (i ? "," : "") + show(r.elements[i]);
      return s + "]";
    }
  }
  return "?";
}

TEST(Resp, CommandsAreArraysOfBulkStrings) {
  std::string out;
  // The third argument holds a CRLF and a NUL and so needs an explicit length of 6; its $6 prefix,
  // not a terminator, marks where it ends.
  resp::appendCommand(out, {"SET", "k", std::string_view("a\r\nb\0c", 6)});
  resp::appendCommand(out, std::vector<std::string>{"PING"});
  // 46 octets: 13 for *3 and SET, 7 for k, 12 for the third argument, 14 for *1 and PING.
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$6\r\na\r\nb\0c\r\n*1\r\n$4\r\nPING\r\n", 46));
}

// Every reply reads the same whole and fed one octet at a time, and the
// bytes after it stay for the next reply.
TEST(Resp, RepliesWholeAndInPieces) {
  struct Case {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"+OK\r\n", "+OK"},
      {"-ERR wrong type\r\n", "-ERR wrong type"},
      {":-42\r\n", ":-42"},
      {"$0\r\n\r\n", "$"},
      {std::string("$5\r\na\r\n\0b\r\n", 11), std::string("$a\r\n\0b", 6)},
      {"$-1\r\n", "nil"},
      {"*-1\r\n", "nil"},
      {"*0\r\n", "[]"},
      {"*3\r\n:1\r\n*2\r\n$1\r\nx\r\n$-1\r\n+s\r\n", "[:1,[$x,nil],+s]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    resp::Reader whole;
    // With two copies fed at once, buffered must equal one copy's size after the first next; this
    // shows the parser stops at the reply's last octet.
    const std::string twice = c.bytes + c.bytes;
    whole.feed(twice.data(), twice.size());
    resp::Reply r;
    ASSERT_EQ(whole.next(r), resp::Reader::Result::Reply);
    EXPECT_EQ(show(r), c.shown);
    EXPECT_EQ(whole.buffered(), c.bytes.size());
    ASSERT_EQ(whole.next(r), resp::Reader::Result::Reply);
    EXPECT_EQ(show(r), c.shown);
    EXPECT_EQ(whole.next(r), resp::Reader::Result::NeedMore);

    resp::Reader pieces;
    // Every proper prefix must give NeedMore, even inside an array whose early elements already
    // parsed; next moves pos_ only on a whole reply.
    for (size_t i = 0; i + 1 < c.bytes.size(); ++i) {
      pieces.feed(&c.bytes[i], 1);
      ASSERT_EQ(pieces.next(r), resp::Reader::Result::NeedMore) << "after octet " << i;
    }
    pieces.feed(&c.bytes.back(), 1);
    ASSERT_EQ(pieces.next(r), resp::Reader::Result::Reply);
    EXPECT_EQ(show(r), c.shown);
    EXPECT_EQ(pieces.buffered(), 0u);
  }
}

TEST(Resp, BrokenStreamsAreInvalid) {
  std::string nested;
  // Builds kMaxDepth + 1 nested arrays: kMaxDepth levels are allowed, and the next level is
  // rejected before the integer is read.
  for (int i = 0; i <= resp::kMaxDepth; ++i) nested += "*1\r\n";
  nested += ":1\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown type", "?x\r\n"},
      {"integer not a number", ":12a\r\n"},
      {"integer empty", ":\r\n"},
      {"bulk length not a number", "$x\r\n"},
      {"bulk length below -1", "$-2\r\n"},
      {"bulk beyond the limit", "$" + std::to_string(resp::kMaxBulkLength + 1) + "\r\n"},
      {"bulk not ended by CRLF", "$2\r\nabX\n"},
      {"array count below -1", "*-5\r\n"},
      {"array beyond the limit", "*" + std::to_string(resp::kMaxArrayElements + 1) + "\r\n"},
      {"nesting too deep", nested},
      {"element broken", "*2\r\n:1\r\n?\r\n"},
      {"line too long", "+" + std::string(resp::kMaxLineLength + 1, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resp::Reader reader;
    reader.feed(c.bytes.data(), c.bytes.size());
    resp::Reply r;
    EXPECT_EQ(reader.next(r), resp::Reader::Result::Invalid);
  }
}

}  // namespace
