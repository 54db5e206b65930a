// RESP2, the protocol Redis speaks: commands go out as arrays of bulk
// strings; replies come back as statuses, errors, integers, bulk strings
// (or nil) and arrays of replies. The reader is incremental (bytes arrive in
// any pieces) and bounded: the bytes come from a server, so a length,
// element count or nesting beyond the limits below is a protocol error, not
// an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace resp {

// Limits of what the reader accepts. Redis's own bulk limit is 512 MiB; the
// state kept here is small records, so a far lower one keeps a broken or
// hostile server from making the daemon allocate.
constexpr int64_t kMaxBulkLength = 16 * 1024 * 1024;
constexpr int64_t kMaxArrayElements = 1024 * 1024;
constexpr int kMaxDepth = 8;
// A status, error or integer line without its CRLF.
constexpr size_t kMaxLineLength = 64 * 1024;

struct Reply {
  enum class Type : uint8_t { Status, Error, Integer, Bulk, Nil, Array };
  Type type = Type::Nil;
  int64_t integer = 0;
  std::string text;  // Status, Error, Bulk
  std::vector<Reply> elements;  // Array

  bool isError() const { return type == Type::Error; }
  // An OK-like answer: any status, or a bulk or integer (not an error or nil).
  bool ok() const { return type != Type::Error && type != Type::Nil; }
};

// Appends the command to out: *N, then each argument as a bulk string.
void appendCommand(std::string& out, std::initializer_list<std::string_view> args);
void appendCommand(std::string& out, const std::vector<std::string>& args);

class Reader {
 public:
  enum class Result { Reply, NeedMore, Invalid };

  // Takes the bytes as they came off the connection.
  void feed(const char* data, size_t length);
  // The next whole reply, or NeedMore until its last byte has come. After
  // Invalid the stream cannot be resynchronised: the connection must go.
  Result next(Reply& out);
  // Bytes fed and not yet consumed by a reply.
  size_t buffered() const { return buffer_.size() - pos_; }
  void clear();

 private:
  Result parse(size_t& pos, Reply& out, int depth) const;
  Result line(size_t& pos, std::string_view& out) const;

  std::string buffer_;
  size_t pos_ = 0;
};

}  // namespace resp
