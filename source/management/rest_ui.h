// The status page: a few files (HTML, JavaScript, CSS, an icon) compiled into the
// executable from source/management/ui/ and served under "/ui" without a
// token. The page fetches "/status.json" with the bearer token it obtained
// from the token endpoint; it reaches no other host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct UiFile {
  std::string_view name;  // file name in source/management/ui/
  std::string_view body;
};

// Generated at build time (cmake/embed_ui.cmake).
extern const UiFile kUiFiles[];
extern const size_t kUiFileCount;

// The whole reply for a GET of `path` when it names a page file ("/ui" and
// "/ui/" the page itself, "/ui/<name>" the others); empty otherwise.
std::string uiReply(std::string_view path);

// Headers every page file and the status document carry: no sniffing, no
// framing, no referrer.
inline constexpr std::string_view kUiCommonHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n";

// Scripts, styles and requests from the daemon only; no inline script or
// style, no plug-ins, no framing, no form posts elsewhere.
inline constexpr std::string_view kUiContentSecurityPolicy =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n";
