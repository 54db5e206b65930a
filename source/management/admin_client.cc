/*
 * Runs the command-line administration commands as HTTP calls to the daemon's management API
 * through libcurl. runClientCommand reads credentials, address, port and TLS settings from the
 * configuration under its lock, builds an AdminClient, fetches a bearer token and then hands the
 * command word to runCommand. runCommand checks the operand count and routes each word either to
 * change (a JSON body sent with POST, PUT or DELETE) or to show (a GET whose JSON answer is
 * printed indented). Both build a CurlHandles through prepare and run it through perform;
 * exitStatus_ keeps the verdict of the last command.
 */
#include "management/admin_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>
#include <new>

#include <nlohmann/json.hpp>

#include "config/config_json.h"
#include "config/configuration.h"
#include "management/http_log.h"
#include "management/http_request.h"
#include "runtime/log.h"
#include "runtime/net_address.h"

using nlohmann::json;

// The handles of one transfer, freed with it.
struct CurlHandles {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // Each handle is freed only when set, so a request method can return at any step and still
  // release whatever it had built.
  ~CurlHandles() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (resolve != nullptr) curl_slist_free_all(resolve);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

namespace {

constexpr const char* kJsonHeader = "Content-Type: application/json";
constexpr const char* kFormHeader = "Content-Type: application/x-www-form-urlencoded";

void initCurlOnce() {
  static std::once_flag once;
  // curl_global_init must run before any easy handle exists; call_once keeps repeated or
  // concurrent client constructions from running it again.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends what arrives; a buffer that cannot grow fails the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* buffer = static_cast<std::string*>(user);
  size_t bytes = size * count;
  try {
    buffer->append(data, bytes);
  } catch (const std::bad_alloc&) {
    // Returning fewer bytes than were offered makes libcurl abort the transfer with a write error,
    // so perform reports failure instead of returning a truncated answer.
    return 0;
  }
  return bytes;
}


// Runs one prepared transfer; returns false (with the library's reason on
// standard error) when it did not complete.
bool perform(CurlHandles& h, std::string& response, long& status) {
  std::string buffer;
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, collect);
  // The answer is collected in a local buffer and moved into response only after a completed
  // transfer, so a failed one leaves the caller's response and status untouched.
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &buffer);
  // Keeps libcurl from using signals, which a multi-threaded process needs.
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  if (h.headers != nullptr) curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
  CURLcode rc = curl_easy_perform(h.curl);
  if (rc != CURLE_OK) {
    fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    return false;
  }
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  response = std::move(buffer);
  // Any 2xx counts here; callers that need exactly 200 test status themselves, so a 201 reply
  // returns true here yet requestToken and change still report failure.
  return status >= 200 && status <= 299;
}

bool addHeader(CurlHandles& h, const std::string& line) {
  curl_slist* next = curl_slist_append(h.headers, line.c_str());
  // When the append fails, curl_slist_append returns null and leaves the old list intact, so
  // h.headers keeps it for the destructor to free.
  if (next == nullptr) return false;
  h.headers = next;
  return true;
}

}  // namespace

AdminClient::AdminClient(std::string host, int port, Output output)
    : host_(std::move(host)), port_(port), output_(std::move(output)) {
  // An empty std::function would throw when called, so a writer to standard output takes its
  // place; it adds the newline and flushes after each line.
  if (!output_) {
    output_ = [](std::string_view line) {
      fwrite(line.data(), 1, line.size(), stdout);
      fputc('\n', stdout);
      fflush(stdout);
    };
  }
  initCurlOnce();
}

void AdminClient::print(std::string_view line) { output_(line); }

std::string AdminClient::url(std::string_view path) const {
  if (!tls_.on) return "http://" + net::joinHostPort(host_, port_) + std::string(path);
  // The certificate is checked for the configured name; the connection
  // still goes to the daemon's address (see prepare).
  const std::string& name = tls_.serverName.empty() ? host_ : tls_.serverName;
  return "https://" + net::joinHostPort(name, port_) + std::string(path);
}

// HTTPS: verification always on (curl's default), against the configured CA
// file when there is one, else the system's trust store.
bool AdminClient::prepare(CurlHandles& h, const std::string& url) const {
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  if (!tls_.on) return true;
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // Value 2 requires the certificate to match the host in the URL, which is serverName when one is
  // configured; TLS 1.2 is then the lowest version accepted.
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!tls_.caFile.empty()) curl_easy_setopt(h.curl, CURLOPT_CAINFO, tls_.caFile.c_str());
  if (!tls_.serverName.empty()) {
    // A resolve entry "name:port:address" makes libcurl connect to host_ whenever the URL names
    // serverName on this port.
    std::string entry = tls_.serverName + ":" + std::to_string(port_) + ":" + host_;
    h.resolve = curl_slist_append(h.resolve, entry.c_str());
    // A null list means the append failed; the request is abandoned and the caller returns false.
    if (h.resolve == nullptr) return false;
    curl_easy_setopt(h.curl, CURLOPT_RESOLVE, h.resolve);
  }
  return true;
}

std::string clientHostFor(const std::string& apiAddress) {
  // A wildcard listener serves the loopback address of its family too.
  if (apiAddress.empty() || apiAddress == "0.0.0.0") return "127.0.0.1";
  // The IPv6 wildcard maps to the IPv4 loopback as well.
  if (apiAddress == "::") return "127.0.0.1";
  net::IPAddress parsed;
  // An address that does not parse also falls back to the IPv4 loopback; one that parses comes
  // back in the form formatIPAddress writes.
  if (!net::parseIPAddress(apiAddress, parsed)) return "127.0.0.1";
  return net::formatIPAddress(parsed);
}

bool AdminClient::makeGETHTTPRequest(const std::string& url, const std::set<std::string>& headers,
                                     std::string& response, long& status) {
  logApplication(FINE, nullptr, componentName_, "makeGETHTTPRequest", "URL: %s", url.c_str());
  CurlHandles h;
  h.curl = curl_easy_init();
  // Without a handle, or when prepare fails, the call returns false before anything is sent.
  if (h.curl == nullptr || !prepare(h, url)) return false;
  for (const std::string& line : headers) {
    if (!addHeader(h, line)) return false;
  }
  return perform(h, response, status);
}

bool AdminClient::makeHTTPRequest(const std::string& method, const std::string& url,
                                  const std::set<std::string>& headers, const std::string& body,
                                  std::string& response, long& status, bool json) {
  // The log text is built only when FINE logging is on; a form body goes through formForLog, which
  // the tests show masks client_secret.
  if (logEnabled(FINE)) {
    logApplication(FINE, nullptr, componentName_, "makeHTTPRequest", "URL: %s; JSON: %s", url.c_str(),
                   (json ? http::bodyForLog("application/json", body) : http::formForLog(body)).c_str());
  }
  CurlHandles h;
  h.curl = curl_easy_init();
  if (h.curl == nullptr || !prepare(h, url)) return false;
  // CURLOPT_POSTFIELDS alone makes a POST; for PUT and DELETE only the verb is replaced and the
  // body is still sent.
  if (method != "POST") curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body.c_str());
  // The explicit size sends exactly body.size() bytes instead of stopping at the first NUL byte.
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The JSON content type goes in first; the caller's headers follow in the sorted order of the
  // set.
  if (json && !addHeader(h, kJsonHeader)) return false;
  for (const std::string& line : headers) {
    if (!addHeader(h, line)) return false;
  }
  return perform(h, response, status);
}

bool AdminClient::requestToken(const std::string& clientId, const std::string& clientSecret) {
  // Encoded, so that a secret holding "&", "=", "+" or "%" arrives as it is.
  std::string body = "grant_type=client_credentials&scope=api&client_id=" +
                     http::percentEncode(clientId) +
                     "&client_secret=" + http::percentEncode(clientSecret);
  std::string response;
  long status = 0;
  bool ok = makeHTTPRequest("POST", url("/oauth2/v1/token"), {kFormHeader}, body, response, status, false);
  if (ok && status == 200) {
    // The non-throwing parse yields a discarded value for bad JSON, which fails is_object, so a
    // malformed answer ends in "Failed" instead of an exception.
    json answer = json::parse(response, nullptr, false);
    if (answer.is_object() && answer.contains("access_token") && answer["access_token"].is_string()) {
      // The token changes only on success; after a failure it keeps its earlier value, which is
      // empty for a new client.
      apiAccessToken_ = answer["access_token"].get<std::string>();
      return true;
    }
  }
  print("Failed");
  return false;
}

// With no token this is "Authorization: Bearer " with nothing after it, and requests still go out
// with it.
std::set<std::string> AdminClient::authHeaders() const { return {"Authorization: Bearer " + apiAccessToken_}; }

void AdminClient::change(const char* method, const std::string& path, const std::string& body,
                         const char* success, const char* failure) {
  std::string response;
  long status = 0;
  bool ok = makeHTTPRequest(method, url(path), authHeaders(), body, response, status, true);
  // Only exactly 200 is success; a failed transfer or any other status, 2xx included, gives exit
  // status 1.
  exitStatus_ = ok && status == 200 ? 0 : 1;
  print(exitStatus_ == 0 ? success : failure);
}

void AdminClient::show(const std::string& path) {
  std::string response;
  long status = 0;
  bool ok = makeGETHTTPRequest(url(path), authHeaders(), response, status);
  if (ok && status == 200) {
    json answer = json::parse(response, nullptr, false);
    if (!answer.is_discarded()) {
      exitStatus_ = 0;
      // Two-space indent, non-ASCII characters left unescaped, and invalid UTF-8 replaced instead
      // of making dump throw.
      print(answer.dump(2, ' ', false, json::error_handler_t::replace));
      return;
    }
  }
  exitStatus_ = 1;
  print("Failed");
}

bool AdminClient::runCommand(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& word = args[0];
  // Counts everything after the word; esmeList and targetSetList never look at it, so extra
  // operands are ignored.
  const size_t operands = args.size() - 1;
  auto usage = [&](const char* expects) {
    exitStatus_ = 2;
    print("Usage: " + word + expects);
  };
  auto setBody = [&](bool withTargets) {
    json body;
    body["id"] = args[1];
    body["name"] = args[2];
    // Only the exact word "true" as third operand enables submits; "yes" or a missing operand
    // gives false.
    body["submits_enabled"] = operands == 3 && args[3] == "true";
    // Only the add form sends "targets" as null; the modify form leaves the key out.
    if (withTargets) body["targets"] = nullptr;
    return body.dump();
  };

  if (word == "esmeAdd") {
    // usage returns nothing, so the comma expression yields true: the word counts as handled, exit
    // status is 2 and no request is sent.
    if (operands != 2) return usage(" <systemid> <targetset-name>"), true;
    json body = {{"systemid", args[1]}, {"targetset", args[2]}};
    change("POST", "/esme", body.dump(), "Successfully added", "Add failed");
  } else if (word == "esmeRemove") {
    if (operands != 1) return usage(" <systemid>"), true;
    // Percent-encoding keeps the operand one path segment, e.g. "a b" becomes "/esme/a%20b" and
    // "e/1" becomes "/esme/e%2F1"; a DELETE still carries the JSON body null.
    change("DELETE", "/esme/" + http::percentEncode(args[1]), "null", "Successfully removed",
           "Remove failed");
  } else if (word == "esmeModify") {
    if (operands != 2) return usage(" <systemid> <targetset-name>"), true;
    json body = {{"targetset", args[2]}};
    change("PUT", "/esme/" + http::percentEncode(args[1]), body.dump(), "Successfully modified",
           "Modify failed");
  } else if (word == "esmeView") {
    if (operands != 1) return usage(" <systemid>"), true;
    show("/esme/" + http::percentEncode(args[1]));
  } else if (word == "esmeList") {
    show("/esme");
  } else if (word == "targetSetAdd") {
    if (operands != 2 && operands != 3) return usage(" <targetset-id> <targetset-name> [true]"), true;
    change("POST", "/targetsets", setBody(true), "Successfully added", "Add failed");
  } else if (word == "targetSetRemove") {
    if (operands != 1) return usage(" <name>"), true;
    change("DELETE", "/targetsets/" + http::percentEncode(args[1]), "null", "Successfully removed",
           "Remove failed");
  } else if (word == "targetSetModify") {
    if (operands != 2 && operands != 3) return usage(" <targetset-id> <targetset-name> [true]"), true;
    change("PUT", "/targetsets/" + http::percentEncode(args[1]), setBody(false),
           "Successfully modified", "Modify failed");
  } else if (word == "targetSetList") {
    show("/targetsets");
  } else {
    // An unknown word prints nothing and leaves exitStatus_ as it was.
    return false;
  }
  return true;
}

std::optional<int> runClientCommand(const std::vector<std::string>& args, ZorbelConfiguration& config) {
  std::string clientId, clientSecret, apiAddress;
  AdminClient::Tls tls;
  int port = 80;
  {
    std::lock_guard<std::mutex> lock(config.configLock);
    try {
      clientId = config.getBaseString("auth.client_id", "");
      clientSecret = config.getBaseString("auth.client_secret", "");
      apiAddress = config.getBaseString("api.address", "::");
      // TLS is switched on by the presence of a certificate setting alone; CA file and server name
      // only refine it.
      tls.on = !config.getBaseString("api.tls_cert", "").empty();
      tls.caFile = config.getBaseString("api.tls_ca", "");
      tls.serverName = config.getBaseString("api.tls_server_name", "");
      int64_t configured = config.getBaseInt("api.port", 80);
      // A missing setting or one outside 1 to 65535 leaves the port at 80.
      if (configured > 0 && configured <= 65535) port = static_cast<int>(configured);
    } catch (const std::exception& e) {
      // Settings read before the exception keep their values, the rest keep their defaults, and
      // the command still runs.
      logApplication(WARNING, nullptr, "Application", "runClientCommand", "Exception %s", e.what());
    }
  }
  AdminClient client(clientHostFor(apiAddress), port);
  client.setTls(tls);
  // The token is requested, printing "Failed" if none comes back, before the word is checked, so
  // an unknown word still costs one token request.
  client.requestToken(clientId, clientSecret);
  if (!client.runCommand(args)) return std::nullopt;
  return client.exitStatus();
}
