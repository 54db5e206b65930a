/*
 * Builds the whole HTTP reply for a GET under "/ui" from the page files compiled into the
 * executable, or returns an empty string when the path or file is unknown. uiReply turns the path
 * into a file name, findFile looks that name up in the generated table, and contentTypeOf picks
 * the type from the name's suffix; only the index page also gets the Content-Security-Policy
 * header.
 */
#include "management/rest_ui.h"

#include "management/http_response.h"

namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kPrefix = "/ui/";

// The suffix alone decides the type: "app.js" gets "text/javascript; charset=utf-8", while a name
// with no listed suffix, such as "logo.png", gets "application/octet-stream".
std::string_view contentTypeOf(std::string_view name) {
  auto endsWith = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (endsWith(".html")) return "text/html; charset=utf-8";
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Linear scan with an exact, case-sensitive match; nullptr when no table entry has that name, so
// the caller replies with nothing.
const UiFile* findFile(std::string_view name) {
  for (size_t i = 0; i < kUiFileCount; ++i) {
    if (kUiFiles[i].name == name) return &kUiFiles[i];
  }
  return nullptr;
}

}  // namespace

std::string uiReply(std::string_view path) {
  std::string_view name;
  if (path == "/ui" || path == kPrefix) {
    name = kIndex;
  } else if (path.size() > kPrefix.size() && path.substr(0, kPrefix.size()) == kPrefix) {
    name = path.substr(kPrefix.size());
  } else {
    return {};
  }
  const UiFile* file = findFile(name);
  if (file == nullptr) return {};
  std::string headers(kUiCommonHeaders);
  // Revalidated on every load, so that a new daemon's page never runs with
  // an old one's script.
  headers += "Cache-Control: no-cache\r\n";
  if (name == kIndex) headers += kUiContentSecurityPolicy;
  return http::formatResponseWithHeaders(200, "OK", contentTypeOf(name), headers, file->body);
}
