#include "cluster/resp.h"

#include <charconv>
#include <cstring>

namespace resp {

namespace {

size_t decimalDigits(size_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Writes v's decimal digits ending just before end; answers where they start.
char* putDecimal(char* end, size_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// The command is sized first and written in place: one growth of out at
// most, none of the per-piece appends.
template <typename Args>
void appendArgs(std::string& out, const Args& args, size_t count) {
  size_t size = 1 + decimalDigits(count) + 2;
  for (const auto& arg : args) size += 1 + decimalDigits(arg.size()) + 2 + arg.size() + 2;
  const size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  *p++ = '*';
  p += decimalDigits(count);
  putDecimal(p, count);
  *p++ = '\r';
  *p++ = '\n';
  for (const auto& arg : args) {
    *p++ = '$';
    p += decimalDigits(arg.size());
    putDecimal(p, arg.size());
    *p++ = '\r';
    *p++ = '\n';
    if (!arg.empty()) std::memcpy(p, arg.data(), arg.size());
    p += arg.size();
    *p++ = '\r';
    *p++ = '\n';
  }
}

// A signed decimal that is the whole of text.
bool parseInteger(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto r = std::from_chars(begin, end, out);
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

void appendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  appendArgs(out, args, args.size());
}

void appendCommand(std::string& out, const std::vector<std::string>& args) {
  appendArgs(out, args, args.size());
}

void Reader::feed(const char* data, size_t length) {
  // Consumed bytes go once they are the larger part, so the buffer neither
  // grows without end nor moves its tail on every reply.
  if (pos_ != 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(data, length);
}

void Reader::clear() {
  buffer_.clear();
  pos_ = 0;
}

Reader::Result Reader::next(Reply& out) {
  size_t pos = pos_;
  Reply reply;
  const Result r = parse(pos, reply, 0);
  if (r == Result::Reply) {
    pos_ = pos;
    out = std::move(reply);
  }
  return r;
}

Reader::Result Reader::line(size_t& pos, std::string_view& out) const {
  const size_t end = buffer_.find("\r\n", pos);
  if (end == std::string::npos) {
    // No CRLF yet: a line that is already too long never becomes valid.
    return buffer_.size() - pos > kMaxLineLength ? Result::Invalid : Result::NeedMore;
  }
  if (end - pos > kMaxLineLength) return Result::Invalid;
  out = std::string_view(buffer_).substr(pos, end - pos);
  pos = end + 2;
  return Result::Reply;
}

Reader::Result Reader::parse(size_t& pos, Reply& out, int depth) const {
  if (pos >= buffer_.size()) return Result::NeedMore;
  const char kind = buffer_[pos++];
  std::string_view text;
  const Result l = line(pos, text);
  if (l != Result::Reply) return l;
  switch (kind) {
    case '+':
      out.type = Reply::Type::Status;
      out.text.assign(text);
      return Result::Reply;
    case '-':
      out.type = Reply::Type::Error;
      out.text.assign(text);
      return Result::Reply;
    case ':':
      out.type = Reply::Type::Integer;
      return parseInteger(text, out.integer) ? Result::Reply : Result::Invalid;
    case '$': {
      int64_t length = 0;
      if (!parseInteger(text, length) || length < -1 || length > kMaxBulkLength) {
        return Result::Invalid;
      }
      if (length == -1) {
        out.type = Reply::Type::Nil;
        return Result::Reply;
      }
      const size_t n = static_cast<size_t>(length);
      if (buffer_.size() - pos < n + 2) return Result::NeedMore;
      if (buffer_[pos + n] != '\r' || buffer_[pos + n + 1] != '\n') return Result::Invalid;
      out.type = Reply::Type::Bulk;
      out.text.assign(buffer_, pos, n);
      pos += n + 2;
      return Result::Reply;
    }
    case '*': {
      int64_t count = 0;
      if (!parseInteger(text, count) || count < -1 || count > kMaxArrayElements) {
        return Result::Invalid;
      }
      if (count == -1) {
        out.type = Reply::Type::Nil;
        return Result::Reply;
      }
      if (depth + 1 > kMaxDepth) return Result::Invalid;
      // Every element takes at least three octets: no more can be owed
      // than the bytes could hold, which bounds the reservation too.
      if (static_cast<size_t>(count) > (buffer_.size() - pos) / 3 + 1) {
        // Not here yet; reading on would only find NeedMore.
        return Result::NeedMore;
      }
      out.type = Reply::Type::Array;
      out.elements.clear();
      out.elements.reserve(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        Reply element;
        const Result r = parse(pos, element, depth + 1);
        if (r != Result::Reply) return r;
        out.elements.push_back(std::move(element));
      }
      return Result::Reply;
    }
    default:
      return Result::Invalid;
  }
}

}  // namespace resp
