/*
 * Turns one parsed HTTP request into a complete response string for the management interface.
 * respond routes by path, method and content type. Metrics and the plain status report answer
 * without a token, and preflight and the token endpoint are handled directly. The other routes
 * pass a bearer check in respondProtected, statusDocument or webhooks. Protected REST routes are
 * matched to a RouteKind, checked for body shape and run by handlers_. A successful ESME change
 * then refreshes the metrics registry's known ids from the configuration. Anything unmatched gets
 * the default reply.
 */
#include "management/rest_api.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "config/config_json.h"
#include "config/configuration.h"
#include "management/http_log.h"
#include "management/http_response.h"
#include "metrics/metrics_registry.h"
#include "management/rest_ui.h"
#include "management/rest_validation.h"
#include "runtime/log.h"

using nlohmann::json;

namespace {

// A form-encoded body is only accepted at kTokenPath; JSON bodies go to the protected routes.
constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kJsonType = "application/json";
constexpr const char* kTokenPath = "/oauth2/v1/token";

// A missing header yields a reference to a static empty string, so callers can hold a reference
// either way. The name is looked up exactly as passed.
const std::string& header(const http::Request& request, const char* name) {
  static const std::string kEmpty;
  auto it = request.headers.find(name);
  return it == request.headers.end() ? kEmpty : it->second;
}

// Only these routes put result.body into the reply; routes that change the configuration reply
// with an empty object.
bool isReadingRoute(http::RouteKind kind) {
  using http::RouteKind;
  switch (kind) {
    case RouteKind::EsmeList:
    case RouteKind::EsmeView:
    case RouteKind::TargetSetList:
    case RouteKind::TargetSetView:
    case RouteKind::TargetList:
    case RouteKind::TargetView:
      return true;
    default:
      return false;
  }
}

// The reason text is the caller's message, so handler messages become the reason phrase of the
// status line.
std::string jsonReply(int status, const std::string& reason, const std::string& body) {
  return http::formatResponse(status, reason, kJsonType, body);
}

}  // namespace

// With no clock in deps, the status page uses systemClock().
RestApi::RestApi(const RestApiDeps& deps)
    : deps_(deps),
      handlers_(deps.config),
      statusJson_(StatusJsonDeps{deps.config, deps.metrics, deps.upstream, deps.esmes,
                                 deps.clock != nullptr ? *deps.clock : systemClock(), deps.cluster}) {}

std::string RestApi::respond(const http::Request& request) {
  // Without the blank line that ends the headers, the request is incomplete and gets the default
  // reply.
  if (!request.hasBlankLine) return std::string(http::kDefaultReply);
  const std::string& contentType = header(request, "content-type");
  if (!request.body.empty() && logEnabled(DEBUG)) {
    logApplication(DEBUG, nullptr, componentName_, "handle_http_request", "Body: %s",
                   http::bodyForLog(contentType, request.body).c_str());
  }
  const std::string& method = request.method;
  const std::string& path = request.path;

  // These two paths are matched before any method check and need no token.
  if (path == "/metrics") {
    return http::formatResponse(200, "OK", "text/plain", deps_.metrics.renderPrometheus());
  }
  if (path == "/status") {
    json report;
    deps_.upstream.statusReport(report);
    return http::formatResponse(200, "OK", "text/plain",
                                report.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (method == "OPTIONS" || method == "options") {
    return http::formatPreflightResponse(200, "OK", "{}");
  }
  // Webhook paths are taken before the GET branch, so they apply their own token check and method
  // rules instead of reaching UI pages or REST routes.
  if (path.rfind("/webhooks/", 0) == 0) return webhooks(request);
  if (method == "GET" || method == "get") {
    if (path == "/status.json") return statusDocument(request);
    // An empty page means the path is not part of the UI, so the GET falls through to the
    // protected routes.
    std::string page = uiReply(path);
    if (!page.empty()) return page;
  }
  if (method == "DELETE" || method == "delete" || method == "GET" || method == "get") {
    return respondProtected(request, false);
  }
  // Every status from the token endpoint, whether 200, 400, 401 or 500, goes out with the reason
  // OK.
  if (contentType == kFormType) {
    if (path != kTokenPath) return std::string(http::kDefaultReply);
    std::string answer;
    int status = deps_.tokens.issueToken(http::parseForm(request.body), answer);
    return jsonReply(status, "OK", answer);
  }
  if (contentType == kJsonType) return respondProtected(request, true);
  return std::string(http::kDefaultReply);
}

std::string RestApi::respondProtected(const http::Request& request, bool withJsonBody) {
  // The token is checked before the route is matched, so an unauthorised caller gets 401 even for
  // paths that match no route.
  if (!deps_.tokens.checkBearerToken(request.headers)) return jsonReply(401, "Unauthorised", "{}");
  const std::string& method = request.method;
  // Only POST and PUT, spelled all upper or all lower case, may carry a JSON body. Other methods
  // with a JSON content type get the default reply.
  if (withJsonBody && method != "POST" && method != "post" && method != "PUT" && method != "put") {
    return std::string(http::kDefaultReply);
  }
  try {
    json body;
    // A malformed body makes json::parse throw; the catch below logs it and answers with the
    // default reply.
    if (withJsonBody) body = json::parse(request.body);
    http::Route route = http::matchRoute(method, request.path);
    if (route.kind == http::RouteKind::None) return std::string(http::kDefaultReply);
    // The control route skips the body type check and goes straight to auditSwitch.
    if (route.kind == http::RouteKind::Control) return auditSwitch(body);
    std::string problem = restBodyTypeProblem(route.kind, body);
    if (!problem.empty()) return jsonReply(400, problem, "{}");
    RestResult result = run(route, body);
    std::string replyBody = isReadingRoute(route.kind)
                                ? result.body.dump(-1, ' ', false, json::error_handler_t::replace)
                                : "{}";
    // A failed save outranks ok: ok with saveFailed gives 500, ok alone gives 200, and anything
    // else gives 400.
    return jsonReply(result.saveFailed ? 500 : result.ok ? 200 : 400, result.message, replyBody);
  } catch (const std::exception& e) {
    logApplication(WARNING, nullptr, componentName_, "handle_http_request", "Exception thrown %s",
                   jsonErrorText(e).c_str());
    return std::string(http::kDefaultReply);
  }
}

// After a change to the ESMEs, the metrics follow: a removed ESME's series
// leave the exposition, and only configured ids keep series of their own.
void RestApi::syncESMEMetrics(const http::Route& route) {
  std::vector<std::string> ids;
  {
    // The ids are copied under configLock, and the lock is released before the metrics registry is
    // called.
    std::lock_guard<std::mutex> lock(deps_.config.configLock);
    ids = deps_.config.boundSystemIds();
  }
  deps_.metrics.setKnownESMEs(ids);
  if (route.kind != http::RouteKind::EsmeRemove) return;
  // A removal key such as "[x]abc" names the id abc; a key without a leading '[' and a later ']'
  // is used whole.
  std::string removed = route.first;
  size_t close = removed.find(']');
  if (!removed.empty() && removed[0] == '[' && close != std::string::npos) {
    removed = removed.substr(close + 1);
  }
  for (const std::string& id : ids) {
    if (id == removed) return;  // another record still binds under it
  }
  deps_.metrics.dropSeriesWithLabel("esme", removed);
}

RestResult RestApi::run(const http::Route& route, const json& body) {
  // Metrics are resynced only after a successful add, modify or remove of an ESME.
  RestResult result = runHandler(route, body);
  bool esmeChange = route.kind == http::RouteKind::EsmeAdd ||
                    route.kind == http::RouteKind::EsmeModify ||
                    route.kind == http::RouteKind::EsmeRemove;
  if (result.ok && esmeChange) syncESMEMetrics(route);
  return result;
}

RestResult RestApi::runHandler(const http::Route& route, const json& body) {
  using http::RouteKind;
  switch (route.kind) {
    case RouteKind::EsmeList: return handlers_.esmeList();
    case RouteKind::EsmeView: return handlers_.esmeView(route.first);
    case RouteKind::EsmeAdd: return handlers_.esmeAdd(body);
    case RouteKind::EsmeModify: return handlers_.esmeModify(route.first, body);
    case RouteKind::EsmeRemove: return handlers_.esmeRemove(route.first);
    case RouteKind::TargetSetList: return handlers_.targetSetList();
    case RouteKind::TargetSetView: return handlers_.targetSetView(route.first);
    case RouteKind::TargetSetAdd: return handlers_.targetSetAdd(body);
    case RouteKind::TargetSetModify: return handlers_.targetSetModify(route.first, body);
    case RouteKind::TargetSetRemove: return handlers_.targetSetRemove(route.first);
    case RouteKind::TargetList: return handlers_.targetList(route.first);
    case RouteKind::TargetView: return handlers_.targetView(route.first, route.second);
    case RouteKind::TargetAdd: return handlers_.targetAdd(route.first, body);
    case RouteKind::TargetModify: return handlers_.targetModify(route.first, route.second, body);
    case RouteKind::TargetRemove: return handlers_.targetRemove(route.first, route.second);
    // Control and None are answered in respondProtected before run is reached; the fallback
    // reports failure.
    case RouteKind::Control:
    case RouteKind::None: break;
  }
  return RestResult{false, "OK", {}};
}

std::string RestApi::statusDocument(const http::Request& request) {
  // Needs a bearer token like the REST routes; no-store keeps the live status out of caches.
  if (!deps_.tokens.checkBearerToken(request.headers)) return jsonReply(401, "Unauthorised", "{}");
  std::string headers = "Access-Control-Allow-Origin: *\r\n";
  headers += kUiCommonHeaders;
  headers += "Cache-Control: no-store\r\n";
  return http::formatResponseWithHeaders(200, "OK", kJsonType, headers, statusJson_.render());
}

std::string RestApi::webhooks(const http::Request& request) {
  if (!deps_.tokens.checkBearerToken(request.headers)) return jsonReply(401, "Unauthorised", "{}");
  // Both callbacks must be present, otherwise no webhook route exists.
  if (!deps_.deadWebhooks || !deps_.replayWebhooks) return std::string(http::kDefaultReply);
  // The query string is split off so that path matching ignores it. Without a '?', substr(0, npos)
  // keeps the whole path.
  const size_t question = request.path.find('?');
  const std::string path = request.path.substr(0, question);
  const bool get = request.method == "GET" || request.method == "get";
  const bool post = request.method == "POST" || request.method == "post";
  if (path == "/webhooks/dead" && get) {
    std::string esme;
    size_t limit = 1000;
    if (question != std::string::npos) {
      const http::FormMap query = http::parseForm(std::string_view(request.path).substr(question + 1));
      if (auto it = query.find("esme"); it != query.end()) esme = it->second;
      if (auto it = query.find("limit"); it != query.end()) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(it->second.c_str(), &end, 10);
        // A limit that is empty, has characters strtoull leaves unconsumed, or is zero gets 400;
        // "12a" stops at 'a'. Larger values are capped, so "250000" becomes 100000. Without the
        // parameter, 1000 is used.
        if (it->second.empty() || *end != '\0' || n == 0) return jsonReply(400, "limit must be a positive number", "{}");
        limit = static_cast<size_t>(std::min<unsigned long long>(n, 100000));
      }
    }
    json body{{"dead", deps_.deadWebhooks(esme, limit)}};
    return jsonReply(200, "OK", body.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (path == "/webhooks/replay" && post) {
    std::string esme;
    // An empty body leaves esme empty. parse runs without exceptions, so malformed JSON yields a
    // non-object and a 400 rather than the default reply.
    if (!request.body.empty()) {
      const json body = json::parse(request.body, nullptr, false);
      if (!body.is_object()) return jsonReply(400, "The body must be a JSON object", "{}");
      if (auto it = body.find("esme"); it != body.end()) {
        if (!it->is_string()) return jsonReply(400, "esme must be a string", "{}");
        esme = it->get<std::string>();
      }
    }
    const size_t replayed = deps_.replayWebhooks(esme);
    return jsonReply(200, "OK", json{{"replayed", replayed}}.dump());
  }
  return std::string(http::kDefaultReply);
}

std::string RestApi::auditSwitch(const json& body) {
  // A non-object body and a missing log.audit key both get Unknown command; a present key that is
  // not a boolean gets Bad command.
  if (!body.is_object()) return jsonReply(400, "Unknown command", "{}");
  auto it = body.find("log.audit");
  if (it == body.end()) return jsonReply(400, "Unknown command", "{}");
  if (!it->is_boolean()) return jsonReply(400, "Bad command", "{}");
  deps_.auditEnabled.store(it->get<bool>());
  return jsonReply(200, "OK", "{}");
}
