/*
 * Reads an HTTP Basic Authorization value: matches the scheme, trims blanks, checks the base64
 * shape and size before decoding with OpenSSL, then splits the decoded text at its first colon.
 */
#include "messaging/basic_auth.h"

#include <openssl/evp.h>

#include <cctype>

namespace messaging {

namespace {
constexpr size_t kMaxEncoded = 1024;

bool isBase64(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}
}  // namespace

bool parseBasicCredentials(std::string_view value, std::string& id, std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (value.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  }
  std::string_view encoded = value.substr(kScheme.size());
  while (!encoded.empty() && (encoded.front() == ' ' || encoded.front() == '\t')) encoded.remove_prefix(1);
  while (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t')) encoded.remove_suffix(1);
  // Base64 comes in groups of four, and the 1024 limit bounds the decode buffer to 768 octets.
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > kMaxEncoded) return false;
  // Padding only at the end, at most two.
  const size_t pad = encoded.find('=');
  // pad is the first '='; more than two from there, or any other character after it, is refused.
  if (pad != std::string_view::npos && (encoded.size() - pad > 2 ||
                                        encoded.find_first_not_of('=', pad) != std::string_view::npos)) {
    return false;
  }
  for (char c : encoded) {
    if (!isBase64(c)) return false;
  }
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero octets.
  decoded.resize(static_cast<size_t>(n) - (pad == std::string_view::npos ? 0 : encoded.size() - pad));
  const size_t colon = decoded.find(':');
  // Splitting at the first colon lets the password hold colons; a colon first would leave the id
  // empty.
  if (colon == std::string::npos || colon == 0) return false;
  if (decoded.find('\0') != std::string::npos) return false;
  id = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

}  // namespace messaging
