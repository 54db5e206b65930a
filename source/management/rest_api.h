// The management API's dispatch: from one parsed request to the bytes of its
// reply. Metrics, status and the status page's files are open; the resource
// routes, the audit switch and the status page's data ("/status.json") need a
// bearer token; the token endpoint takes a form.
#pragma once

#include <atomic>
#include <string>

#include "management/http_request.h"
#include "management/http_route.h"
#include "management/http_token.h"
#include "management/rest_handlers.h"
#include "management/rest_status.h"
#include "management/rest_status_json.h"

class MetricsRegistry;
class ZorbelConfiguration;

struct RestApiDeps {
  ZorbelConfiguration& config;
  MetricsRegistry& metrics;
  UpstreamStatusSource& upstream;
  TokenStore& tokens;
  std::atomic<bool>& auditEnabled;  // the audit log switch (POST /control)
  // The bound ESME sessions of "/status.json"; none without a downstream
  // service.
  BoundESMESource* esmes = nullptr;
  // Uptime and the document's times; the system clock when not given.
  Clock* clock = nullptr;
  // The instances of a cluster for "/status.json" (null: not part of one).
  std::function<nlohmann::json()> cluster = nullptr;
  // The dead webhook calls of an ESME (empty: all), at most limit, and
  // their replay (answers how many went back); null: no webhooks.
  std::function<nlohmann::json(const std::string& esme, size_t limit)> deadWebhooks = nullptr;
  std::function<size_t(const std::string& esme)> replayWebhooks = nullptr;
};

class RestApi {
 public:
  explicit RestApi(const RestApiDeps& deps);

  // The whole reply for `request`, status line to body. Never throws: a JSON
  // or type error while handling is logged and answered with the default reply.
  std::string respond(const http::Request& request);

 private:
  std::string respondProtected(const http::Request& request, bool withJsonBody);
  RestResult run(const http::Route& route, const nlohmann::json& body);
  RestResult runHandler(const http::Route& route, const nlohmann::json& body);
  void syncESMEMetrics(const http::Route& route);
  std::string auditSwitch(const nlohmann::json& body);
  std::string statusDocument(const http::Request& request);
  // GET /webhooks/dead[?esme=&limit=], POST /webhooks/replay {"esme"}.
  std::string webhooks(const http::Request& request);

  const char* const componentName_ = "Application";
  RestApiDeps deps_;
  RestHandlers handlers_;
  StatusJson statusJson_;
};
