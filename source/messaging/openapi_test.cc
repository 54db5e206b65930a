/*
 * Parses the served document and checks it from several sides: the set of routes, methods and
 * answer codes, which routes ask for Basic credentials, the two webhooks and their bodies, and
 * that every local reference resolves. Two tests tie it to the code it describes: each
 * request-schema member is fed to parseMessageRequest with a wrong type to show the reader knows
 * it, and the sendsms answer texts are compared with the Kannel constants the listener sends.
 */
#include "messaging/openapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "messaging/kannel_sendsms.h"
#include "messaging/message_request.h"

namespace {

using nlohmann::json;

// Parses afresh on each call, so each test works on its own copy of the one shared string.
json document() { return json::parse(messaging::openApiDocument()); }

// Only the names are kept; comparing sets makes the checks below ignore member order and fail on
// any extra or missing name.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

// Follows a local "$ref" ("#/a/b~1c") from the document's root; null when
// it leads nowhere.
const json* resolve(const json& root, const std::string& ref) {
  // References to other files or URLs are not followed; they count as leading nowhere, so the
  // reference test fails on them.
  if (!ref.starts_with("#/")) return nullptr;
  try {
    // Dropping the '#' leaves a JSON pointer such as "/a/b~1c", whose "~1" stands for a '/' inside
    // the name b/c; at() throws when any step is missing.
    return &root.at(json::json_pointer(ref.substr(1)));
  } catch (const json::exception&) {
    return nullptr;
  }
}

// Gathers every string value of a "$ref" member anywhere in the tree; such a value is not
// descended into, while a "$ref" holding anything else is searched like any other member.
void collectRefs(const json& node, std::set<std::string>& out) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "$ref" && value.is_string()) out.insert(value.get<std::string>());
      else collectRefs(value, out);
    }
  } else if (node.is_array()) {
    for (const json& v : node) collectRefs(v, out);
  }
}

TEST(OpenApi, IsOneOpenApi31DocumentBuiltOnce) {
  // The same address on two calls shows the string is built once and kept, not rebuilt per call.
  EXPECT_EQ(&messaging::openApiDocument(), &messaging::openApiDocument());
  const json doc = document();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.value("openapi", ""), "3.1.0");
  EXPECT_TRUE(doc["info"].contains("title"));
  EXPECT_TRUE(doc["info"].contains("version"));
}

TEST(OpenApi, ListsTheListenersRoutesAndTheirAnswers) {
  const json doc = document();
  const json& paths = doc["paths"];
  // Exactly these four routes: one the listener gains but the document lacks, or the reverse,
  // fails the test.
  EXPECT_EQ(keysOf(paths),
            (std::set<std::string>{"/v1/messages", "/v1/messages/{id}", "/v1/openapi.json", "/cgi-bin/sendsms"}));
  EXPECT_EQ(keysOf(paths["/v1/messages"]), std::set<std::string>{"post"});
  EXPECT_EQ(keysOf(paths["/v1/messages/{id}"]), std::set<std::string>{"get"});
  EXPECT_EQ(keysOf(paths["/v1/openapi.json"]), std::set<std::string>{"get"});
  EXPECT_EQ(keysOf(paths["/cgi-bin/sendsms"]), (std::set<std::string>{"get", "post"}));

  // JSON keys are strings, so status codes are compared as text.
  EXPECT_EQ(keysOf(paths["/v1/messages"]["post"]["responses"]),
            (std::set<std::string>{"200", "400", "401", "403", "413", "422", "429", "502", "503", "504"}));
  EXPECT_EQ(keysOf(paths["/v1/messages/{id}"]["get"]["responses"]),
            (std::set<std::string>{"200", "401", "403", "404", "503"}));
  // Kannel's GET and POST forms share one answer set.
  for (const char* method : {"get", "post"}) {
    EXPECT_EQ(keysOf(paths["/cgi-bin/sendsms"][method]["responses"]),
              (std::set<std::string>{"202", "400", "403", "503"}))
        << method;
  }
  // The document itself and Kannel's interface (credentials as parameters)
  // need no Basic credentials; the JSON interface does.
  EXPECT_EQ(paths["/v1/openapi.json"]["get"]["security"], json::array());
  EXPECT_EQ(paths["/cgi-bin/sendsms"]["get"]["security"], json::array());
  // The requirement names the "basic" scheme with no scopes; the next check pins that scheme to
  // HTTP Basic.
  EXPECT_EQ(paths["/v1/messages"]["post"]["security"], json::parse(R"([{"basic": []}])"));
  EXPECT_EQ(doc["components"]["securitySchemes"]["basic"], json::parse(R"({"type": "http", "scheme": "basic",
    "description": "The ESME's system_id and password."})"));
}

TEST(OpenApi, ListsTheWebhooks) {
  const json doc = document();
  const json& hooks = doc["webhooks"];
  EXPECT_EQ(keysOf(hooks), (std::set<std::string>{"receipt", "mo"}));
  const std::pair<const char*, const char*> bodies[] = {{"receipt", "ReceiptEvent"}, {"mo", "MoEvent"}};
  for (const auto& [hook, schema] : bodies) {
    const json& post = hooks[hook]["post"];
    EXPECT_EQ(post["requestBody"]["content"]["application/json"]["schema"]["$ref"],
              std::string("#/components/schemas/") + schema);
    EXPECT_EQ(keysOf(post["responses"]), (std::set<std::string>{"2XX", "410", "default"})) << hook;
    const json& type = doc["components"]["schemas"][schema]["properties"]["type"];
    // Each event body's type member is pinned to its webhook's name, so a receiver can tell the
    // two bodies apart by that member alone.
    EXPECT_EQ(type["const"], hook);
  }
}

TEST(OpenApi, EveryReferenceLeadsSomewhere) {
  const json doc = document();
  std::set<std::string> refs;
  collectRefs(doc, refs);
  // An empty set would let the loop pass without checking anything, so the document must hold at
  // least one reference.
  EXPECT_FALSE(refs.empty());
  for (const std::string& ref : refs) EXPECT_NE(resolve(doc, ref), nullptr) << ref;
}

// The request schema names exactly the members the request reader takes:
// one it lacks would be refused by a validating client, one it has extra
// would be refused by the listener as unknown.
TEST(OpenApi, RequestMembersAreTheReadersMembers) {
  const json doc = document();
  const json& request = doc["components"]["schemas"]["MessageRequest"];
  EXPECT_EQ(request["additionalProperties"], false);
  messaging::MessageRequest read;
  messaging::RequestError error;
  for (const auto& [member, schema] : request["properties"].items()) {
    // A valid minimal body, so the only fault is the member replaced below.
    json body = {{"from", "1"}, {"to", "2"}, {"text", "x"}};
    body[member] = true;  // wrong type for every member
    EXPECT_FALSE(messaging::parseMessageRequest(body.dump(), read, error)) << member;
    // The reader names the member it refused, which must be the one just made wrong.
    EXPECT_EQ(error.member, member);
    // Refused for its type, not as unknown: the reader knows every member the schema lists.
    EXPECT_NE(error.reason, "is not a member of a message") << member;
  }
  // The converse: a member the schema lacks is refused by name, matching the schema's closed
  // object.
  const json unknown = {{"from", "1"}, {"to", "2"}, {"text", "x"}, {"colour", "red"}};
  EXPECT_FALSE(messaging::parseMessageRequest(unknown.dump(), read, error));
  EXPECT_EQ(error.member, "colour");
  EXPECT_FALSE(request["properties"].contains("colour"));
}

TEST(OpenApi, SendsmsAnswersAreKannelsTexts) {
  const json doc = document();
  const json& answers = doc["components"]["responses"];
  auto schemaOf = [&](const char* name) { return answers[name]["content"]["text/plain"]["schema"]; };
  EXPECT_EQ(schemaOf("SendsmsAccepted")["const"], messaging::kSendsmsAccepted.body);
  EXPECT_EQ(schemaOf("SendsmsAuthFailed")["const"], messaging::kSendsmsAuthFailed.body);
  const json refusals = schemaOf("SendsmsRefused")["enum"];
  for (const auto& a : {messaging::kSendsmsNoReceiver, messaging::kSendsmsNoSender, messaging::kSendsmsBadReceiver,
                        messaging::kSendsmsTooManyReceivers, messaging::kSendsmsEmpty, messaging::kSendsmsConversion,
                        messaging::kSendsmsBadParameter}) {
    // Every refusal text is a 400 answer and appears in the SendsmsRefused enum; this loop does
    // not check for enum entries beyond these.
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), a.body), refusals.end()) << a.body;
  }
}

}  // namespace
