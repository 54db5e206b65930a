#include "cluster/resp.h"

#include <charconv>

namespace resp {

namespace {

void appendBulk(std::string& out, std::string_view arg) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, arg.size());
  out.push_back('$');
  out.append(digits, r.ptr);
  out.append("\r\n");
  out.append(arg);
  out.append("\r\n");
}

void appendArrayHeader(std::string& out, size_t count) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, count);
  out.push_back('*');
  out.append(digits, r.ptr);
  out.append("\r\n");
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
  appendArrayHeader(out, args.size());
  for (std::string_view arg : args) appendBulk(out, arg);
}

void appendCommand(std::string& out, const std::vector<std::string>& args) {
  appendArrayHeader(out, args.size());
  for (const std::string& arg : args) appendBulk(out, arg);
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
