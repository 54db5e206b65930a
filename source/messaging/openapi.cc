/*
 * Builds the OpenAPI 3.1 description of the messaging listener once and hands it out as a compact
 * JSON string. build() puts together the components (schemas, shared responses, headers, the
 * signature parameter and the Basic security scheme), then the paths and the two webhooks. Paths
 * and responses reach components only through "$ref" strings made by ref, so every name passed to
 * ref, schemaRef or errorAnswer must be a key that schemas(), responses() or build() sets in the
 * matching section. The small helpers wrap and return JSON values and touch no shared state.
 * openApiDocument runs build() on its first call and returns the same string after that.
 */
#include "messaging/openapi.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/kannel_sendsms.h"
#include "messaging/message_request.h"

namespace messaging {

namespace {

// Insertion order kept, so the served document reads top-down the way it
// is written here (openapi, info, paths...) rather than alphabetically.
using Json = nlohmann::ordered_json;

// The realm is part of the contract: a client compares the whole header.
constexpr std::string_view kBasicChallenge = "Basic realm=\"tandrel\"";
// kannel_sendsms.h has no constant for a failure after the request was read
// (no bind took it, the store is down); this is Kannel's own text for it.
constexpr std::string_view kSendsmsTemporaryFailure = "Temporary failure";

// Same format as parseUtcTime reads and the answers write: UTC, whole
// seconds, "Z". "format" alone would admit offsets and fractions.
constexpr std::string_view kUtcPattern = "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$";

// Makes a JSON Pointer reference into a components section. For example, ref("responses",
// "Invalid") gives {"$ref": "#/components/responses/Invalid"}. Nothing checks that the name
// exists, so a misspelt name leaves a reference to nothing in the served document.
Json ref(std::string_view kind, std::string_view name) {
  return Json{{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}
// Shorthand for references into components/schemas. Every name used with it is set as a key in
// schemas().
Json schemaRef(std::string_view name) { return ref("schemas", name); }

// Allows the schema or JSON null through anyOf. It wraps rather than adding "null" to "type"
// because the wrapped schema is often a bare $ref, which has no "type" of its own.
Json nullable(Json schema) { return Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}}; }

// Takes the schema by value and sets "description" on it, replacing any description already there.
// On a $ref object this adds a sibling keyword next to the $ref.
Json described(Json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

// Turns the list into a JSON array for "enum" and "required". Because out starts as an array, an
// empty list gives [] rather than null.
Json strings(std::initializer_list<std::string_view> values) {
  Json out = Json::array();
  for (std::string_view v : values) out.push_back(v);
  return out;
}

// The components/schemas map. Each key here is a name that other schemas, responses and paths
// reach through schemaRef.
Json schemas() {
  Json s = Json::object();
  // Accepts "+" followed by 1 to 20 digits, or the digits alone. For example, "+447700900123"
  // matches, while "+" alone or 21 digits do not.
  s["Recipient"] = described({{"type", "string"}, {"pattern", "^\\+?[0-9]{1,20}$"}},
                             "A number: 1 to 20 digits, optionally led by \"+\".");
  // "format" and the pattern apply together, so a value must pass both. An offset such as "+02:00"
  // or fractional seconds pass "date-time" but fail the pattern.
  s["UtcTime"] = described({{"type", "string"}, {"format", "date-time"}, {"pattern", kUtcPattern}},
                           "UTC to the second, as YYYY-MM-DDTHH:MM:SSZ.");
  s["MessageId"] = described({{"type", "string"}, {"pattern", "^[0-9a-f]{32}$"}},
                             "Tandrel's id of a message: 32 lower-case hexadecimal digits.");
  // The bounds 0 to 4294967295 (2^32 − 1) cover every unsigned 32-bit command_status. The LL
  // suffix keeps the literal in a signed 64-bit type, so it is stored as an integer.
  s["SmppStatus"] = described({{"type", "integer"}, {"minimum", 0}, {"maximum", 4294967295LL}},
                              "An SMPP command_status; 0 is accepted.");
  // Eight receipt states. A state outside this list breaks the schemas that use ReceiptState
  // (Receipt and ReceiptEvent).
  s["ReceiptState"] = {
      {"type", "string"},
      {"enum", strings({"ENROUTE", "DELIVRD", "EXPIRED", "DELETED", "UNDELIV", "ACCEPTD", "UNKNOWN", "REJECTD"})}};
  s["ClientRef"] = described({{"type", "string"}, {"maxLength", 64}},
                             "The sender's own reference, given back in answers and receipts.");

  // The rules parseMessageRequest enforces, in the same terms, so that a
  // body this schema accepts is one the listener reads.
  Json request = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", strings({"from", "to"})},
      {"properties",
       {{"from", described({{"type", "string"}, {"minLength", 1}, {"maxLength", 20}},
                           "The sender: a number or an alphanumeric name.")},
        {"to", described({{"oneOf", Json::array({schemaRef("Recipient"),
                                                  {{"type", "array"},
                                                   {"minItems", 1},
                                                   {"maxItems", kMaxRecipients},
                                                   {"items", schemaRef("Recipient")}}})}},
                         "One number, or a list of them: one message to each.")},
        {"text", described({{"type", "string"}}, "The text, in UTF-8.")},
        {"hex", described({{"type", "string"}, {"pattern", "^([0-9A-Fa-f]{2})*$"}},
                          "Binary content as hexadecimal octets; goes with the binary encoding only.")},
        {"encoding", described({{"type", "string"},
                                {"enum", strings({"auto", "gsm7", "ucs2", "latin1", "binary"})},
                                {"default", "auto"}},
                               "auto: the GSM alphabet when every character is in it, else UCS-2.")},
        {"receipt", described({{"type", "string"}, {"enum", strings({"none", "final", "failure"})}, {"default", "none"}},
                              "Which delivery receipts to call callback_url (or the ESME's webhook) with.")},
        {"validity_s", described({{"type", "integer"}, {"minimum", 1}, {"maximum", 604800}},
                                 "How long the network keeps trying, in seconds.")},
        {"schedule_at", described(schemaRef("UtcTime"), "When to deliver, instead of now.")},
        {"client_ref", schemaRef("ClientRef")},
        {"callback_url", described({{"type", "string"}, {"format", "uri"}, {"pattern", "^https?://"}},
                                   "Where this message's receipts go, instead of the ESME's webhook.")}}},
      // Exactly one content member; "hex" is binary and "text" never is.
      {"oneOf", Json::array({{{"required", strings({"text"})}}, {{"required", strings({"hex"})}}})},
      {"dependentSchemas",
       {{"hex", {{"properties", {{"encoding", {{"const", "binary"}}}}}}},
        {"text", {{"properties", {{"encoding", {{"not", {{"const", "binary"}}}}}}}}}}}};
  // In the request schema above, a body with both "text" and "hex" matches both oneOf branches and
  // so fails. A body with neither matches no branch and fails too. The dependentSchemas rules only
  // check "encoding" when it is present, so a "hex" body with no "encoding" still passes the
  // schema.
  s["MessageRequest"] = std::move(request);

  // These properties are shared by SentPart and MessagePart, so a change here reaches both.
  // message_id allows null through a type array, while status wraps a $ref and so needs nullable.
  const Json partProperties = {
      {"to", schemaRef("Recipient")},
      {"part", described({{"type", "integer"}, {"minimum", 1}}, "This part's place in its message, from 1.")},
      {"parts", described({{"type", "integer"}, {"minimum", 1}}, "How many parts the message to this number has.")},
      {"message_id", described({{"type", Json::array({"string", "null"})}},
                               "The SMSC's id of the part; null when it was not accepted.")},
      {"status", described(nullable(schemaRef("SmppStatus")),
                           "What the SMSC (or Tandrel) answered for this part; null while no answer came.")}};
  // With additionalProperties false and all five members required, a part that has no answer yet
  // must carry an explicit null in message_id and status; it cannot leave them out.
  s["SentPart"] = {{"type", "object"},
                   {"additionalProperties", false},
                   {"required", strings({"to", "part", "parts", "message_id", "status"})},
                   {"properties", partProperties}};

  // All three members are required, but done_at may be null, for a receipt that had no date.
  s["Receipt"] = {{"type", "object"},
                  {"additionalProperties", false},
                  {"required", strings({"state", "error", "done_at"})},
                  {"properties",
                   {{"state", schemaRef("ReceiptState")},
                    {"error", described({{"type", "integer"}, {"minimum", 0}}, "The network's error code; 0 none.")},
                    {"done_at", nullable(schemaRef("UtcTime"))}}}};

  // Copied so that the shared properties stay without "receipt". The receipt member belongs to
  // MessagePart only.
  Json partWithReceipt = partProperties;
  partWithReceipt["receipt"] =
      described(nullable(schemaRef("Receipt")), "The part's delivery receipt; null until one arrives.");
  // Same as SentPart, plus a required receipt member, which is null until a receipt arrives.
  s["MessagePart"] = {{"type", "object"},
                      {"additionalProperties", false},
                      {"required", strings({"to", "part", "parts", "message_id", "status", "receipt"})},
                      {"properties", std::move(partWithReceipt)}};

  // client_ref is the only optional member. minItems 1 means an answer always lists at least one
  // part.
  s["Sent"] = described({{"type", "object"},
                         {"additionalProperties", false},
                         {"required", strings({"id", "parts"})},
                         {"properties",
                          {{"id", schemaRef("MessageId")},
                           {"client_ref", schemaRef("ClientRef")},
                           {"parts", {{"type", "array"}, {"minItems", 1}, {"items", schemaRef("SentPart")}}}}}},
                        "Every part of every recipient, each with the SMSC's answer.");

  // The GET answer. It adds created_at to Sent's members and uses MessagePart, so each part can
  // carry its receipt.
  s["Message"] = {{"type", "object"},
                  {"additionalProperties", false},
                  {"required", strings({"id", "created_at", "parts"})},
                  {"properties",
                   {{"id", schemaRef("MessageId")},
                    {"created_at", schemaRef("UtcTime")},
                    {"client_ref", schemaRef("ClientRef")},
                    {"parts", {{"type", "array"}, {"minItems", 1}, {"items", schemaRef("MessagePart")}}}}}};

  // The base error shape. errorAnswer narrows "error" to one code for each response, and can
  // forbid "member".
  s["Error"] = {{"type", "object"},
                {"additionalProperties", false},
                {"required", strings({"error", "reason"})},
                {"properties",
                 {{"error", described({{"type", "string"}}, "A fixed word per status, for programs.")},
                  {"reason", described({{"type", "string"}}, "Why, for people.")},
                  {"member", described({{"type", "string"}}, "The request member at fault (400 only).")},
                  {"smpp_status", described(schemaRef("SmppStatus"), "The SMPP status behind the refusal, when one exists.")}}}};

  // Every member except client_ref is required. submitted_at and done_at must be present but may
  // be null. The id's meaning depends on how the message was sent, as its description says.
  s["ReceiptEvent"] = {{"type", "object"},
                       {"additionalProperties", false},
                       {"required", strings({"type", "id", "from", "to", "state", "error", "parts", "submitted_at", "done_at"})},
                       {"properties",
                        {{"type", {{"const", "receipt"}}},
                         {"id", described({{"type", "string"}},
                                          "The message's id: Tandrel's for a message sent over HTTP (its "
                                          "callback_url), else the one the ESME was given in its submit_sm_resp.")},
                         {"client_ref", schemaRef("ClientRef")},
                         {"from", {{"type", "string"}}},
                         {"to", {{"type", "string"}}},
                         {"state", schemaRef("ReceiptState")},
                         {"error", {{"type", "integer"}, {"minimum", 0}}},
                         {"parts", {{"type", "integer"}, {"minimum", 1}}},
                         {"submitted_at", nullable(schemaRef("UtcTime"))},
                         {"done_at", described(nullable(schemaRef("UtcTime")), "Null when the receipt had no date.")}}}};

  // The body of the MO webhook call. All six members are required and none may be null.
  s["MoEvent"] = {{"type", "object"},
                  {"additionalProperties", false},
                  {"required", strings({"type", "id", "from", "to", "text", "received_at"})},
                  {"properties",
                   {{"type", {{"const", "mo"}}},
                    {"id", {{"type", "string"}}},
                    {"from", {{"type", "string"}}},
                    {"to", {{"type", "string"}}},
                    {"text", described({{"type", "string"}}, "The text in UTF-8.")},
                    {"received_at", schemaRef("UtcTime")}}}};
  return s;
}

// An error answer whose "error" is `code`; "member" only where a request
// member can be at fault.
Json errorAnswer(std::string_view description, std::string_view code, bool withMember = false) {
  // The properties given here apply alongside the referenced Error schema, so "error" must equal
  // code. The false schema on "member" matches no value, so the member must be absent. For
  // example, errorAnswer(d, "not_found") requires {"error": "not_found"} and refuses any body that
  // has "member".
  Json schema = {{"type", "object"}, {"$ref", "#/components/schemas/Error"}, {"properties", {{"error", {{"const", code}}}}}};
  if (!withMember) schema["properties"]["member"] = false;
  return {{"description", description}, {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

// The sendsms answers are plain text, not JSON. The schema constrains the body string itself.
Json textAnswer(std::string_view description, Json schema) {
  return {{"description", description}, {"content", {{"text/plain", {{"schema", std::move(schema)}}}}}};
}

// The shared responses. Each key here is a name that paths() and sendsmsResponses() reach through
// ref("responses", ...).
Json responses() {
  Json r = Json::object();
  r["Invalid"] = errorAnswer("The request does not read: not JSON, or a member at fault (named in \"member\").",
                             "invalid", true);
  r["Unauthorized"] = errorAnswer("No credentials, or not an ESME's system_id and password.", "unauthorized");
  // Points at the components header that build() defines, which fixes the value to
  // kBasicChallenge.
  r["Unauthorized"]["headers"] = {{"WWW-Authenticate", ref("headers", "WWW-Authenticate")}};
  r["Forbidden"] = errorAnswer("The ESME is not enabled for HTTP, or may not send from this address.", "forbidden");
  r["NotFound"] = errorAnswer("No such message: unknown, expired, or another ESME's.", "not_found");
  r["TooLarge"] = errorAnswer("The body is over 64 KiB.", "too_large");
  r["Refused"] = errorAnswer("Routing or the external logic refused the message.", "refused");
  r["Throttled"] = errorAnswer("Over the ESME's rate; try again after Retry-After seconds.", "throttled");
  r["Throttled"]["headers"] = {{"Retry-After", ref("headers", "Retry-After")}};
  r["SmscRefused"] = errorAnswer("The SMSC refused every part.", "smsc_refused");
  r["Unavailable"] = errorAnswer("No bind took the message, or the state store is unavailable.", "unavailable");
  // Retry-After is defined inline and marked not required, because this response sends it only
  // when a wait is known. The components Retry-After used for Throttled is required.
  r["Unavailable"]["headers"] = {
      {"Retry-After",
       {{"description", "Whole seconds after which trying again makes sense, when known."},
        {"required", false},
        {"schema", {{"type", "integer"}, {"minimum", 1}}}}}};
  r["Timeout"] = errorAnswer("No SMSC answered in time; the message may still be delivered.", "timeout");

  // Gathers Kannel's refusal texts from kannel_sendsms.h into one enum. A new refusal constant
  // only becomes valid in the document once it is added to this list.
  Json refusals = Json::array();
  for (const SendsmsAnswer& a : {kSendsmsNoReceiver, kSendsmsNoSender, kSendsmsBadReceiver, kSendsmsTooManyReceivers,
                                 kSendsmsEmpty, kSendsmsConversion, kSendsmsBadParameter}) {
    refusals.push_back(a.body);
  }
  r["SendsmsAccepted"] = textAnswer("Taken for delivery.", {{"type", "string"}, {"const", kSendsmsAccepted.body}});
  r["SendsmsRefused"] =
      textAnswer("A parameter is missing or wrong; Kannel's text for it.", {{"type", "string"}, {"enum", refusals}});
  r["SendsmsAuthFailed"] =
      textAnswer("Not an ESME's system_id and password, or not enabled for HTTP.",
                 {{"type", "string"}, {"const", kSendsmsAuthFailed.body}});
  // Uses the local Kannel text, since kannel_sendsms.h has no constant for a request that was read
  // but not sent.
  r["SendsmsFailed"] =
      textAnswer("Read but not sent: no bind took it, or the state store is unavailable.",
                 {{"type", "string"}, {"const", kSendsmsTemporaryFailure}});
  return r;
}

// Kannel's parameters, one table for the query of a GET and the form body
// of a POST.
struct SendsmsParameter {
  // The parameter name, the same in the query string and in the form body.
  const char* name;
  bool required;
  const char* description;
  // Used in two places: as the query parameter's schema, and, with the description added, as the
  // form property's schema.
  Json schema;
};

// The table is rebuilt on every call. Its order is the order of both the query parameter list and
// the form properties.
std::vector<SendsmsParameter> sendsmsParameters() {
  const Json text = {{"type", "string"}};
  // The upper bound is 10080 minutes, that is 7 × 24 × 60, one week. This matches validity_s's
  // 604800 seconds.
  const Json minutes = {{"type", "integer"}, {"minimum", 1}, {"maximum", 10080}};
  return {
      {"username", true, "The ESME's system_id.", text},
      {"password", true, "The ESME's password.", text},
      {"from", true, "The sender.", text},
      {"to", true, "One number, or several separated by blanks (at most 1000).", text},
      {"text", false, "The text, in charset; may be empty with udh.", text},
      {"charset", false, "UTF-8 (default), ISO-8859-1, or UTF-16BE (UCS-2).", text},
      {"coding", false, "0 GSM 7-bit, 1 8-bit (text taken as octets), 2 UCS-2; absent: what the text needs.",
       {{"type", "integer"}, {"enum", {0, 1, 2}}}},
      {"udh", false, "A user data header, as octets.", text},
      {"dlr-mask", false, "Reports wanted: 1 delivered, 2 failed, 4 buffered, 8 SMSC accepted, 16 SMSC refused.",
       {{"type", "integer"}, {"minimum", 0}, {"maximum", 31}}},
      {"dlr-url", false, "Called with each report; Kannel's %-escapes are filled.", text},
      {"validity", false, "Validity in minutes.", minutes},
      {"deferred", false, "Deliver after this many minutes.", minutes},
  };
}

// GET and POST share these four answers. The 403 here covers failed credentials, where the JSON
// paths use 401.
Json sendsmsResponses() {
  return {{"202", ref("responses", "SendsmsAccepted")},
          {"400", ref("responses", "SendsmsRefused")},
          {"403", ref("responses", "SendsmsAuthFailed")},
          {"503", ref("responses", "SendsmsFailed")}};
}

// One loop fills both the query parameter list and the form schema, so the two cannot drift apart.
// form starts with an empty required array and an empty properties object, so that push_back and
// indexing have containers to add to.
Json sendsmsPath() {
  Json query = Json::array();
  Json form = {{"type", "object"}, {"required", Json::array()}, {"properties", Json::object()}};
  for (const SendsmsParameter& p : sendsmsParameters()) {
    query.push_back({{"name", p.name}, {"in", "query"}, {"required", p.required},
                     {"description", p.description}, {"schema", p.schema}});
    form["properties"][p.name] = described(p.schema, p.description);
    if (p.required) form["required"].push_back(p.name);
  }
  const Json noAuth = Json::array();  // the credentials are parameters
  return {{"get",
           {{"operationId", "sendsmsGet"},
            {"summary", "Send a message the way Kannel's sendsms takes it"},
            {"security", noAuth},
            {"parameters", std::move(query)},
            {"responses", sendsmsResponses()}}},
          {"post",
           {{"operationId", "sendsmsPost"},
            {"summary", "Send a message the way Kannel's sendsms takes it, as a form"},
            {"security", noAuth},
            {"requestBody",
             {{"required", true}, {"content", {{"application/x-www-form-urlencoded", {{"schema", std::move(form)}}}}}}},
            {"responses", sendsmsResponses()}}}};
}

Json paths() {
  // One security requirement naming the "basic" scheme with no scopes. The name must match the key
  // set under securitySchemes in build().
  const Json basic = Json::array({{{"basic", Json::array()}}});
  Json p = Json::object();
  // Lists every status the send path may answer. Each one except 200 points at a shared response;
  // 200 is defined inline with the Idempotent-Replayed header.
  p["/v1/messages"] = {
      {"post",
       {{"operationId", "sendMessage"},
        {"summary", "Send a message to one number or many"},
        {"description",
         "Answered once the SMSC has answered every part; 200 when at least one part was accepted. A request "
         "repeated with the same Idempotency-Key gets the first answer again and sends nothing."},
        {"security", basic},
        {"parameters",
         Json::array({{{"name", "Idempotency-Key"},
                       {"in", "header"},
                       {"required", false},
                       {"description", "Makes a retried request safe: the same key gets the same answer."},
                       {"schema", {{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}}}})},
        {"requestBody",
         {{"required", true}, {"content", {{"application/json", {{"schema", schemaRef("MessageRequest")}}}}}}},
        {"responses",
         {{"200",
           {{"description", "At least one part was accepted."},
            {"headers",
             {{"Idempotent-Replayed",
               {{"description", "\"true\" on the answer kept for an Idempotency-Key, sent again."},
                {"required", false},
                {"schema", {{"type", "string"}, {"const", "true"}}}}}}},
            {"content", {{"application/json", {{"schema", schemaRef("Sent")}}}}}}},
          {"400", ref("responses", "Invalid")},
          {"401", ref("responses", "Unauthorized")},
          {"403", ref("responses", "Forbidden")},
          {"413", ref("responses", "TooLarge")},
          {"422", ref("responses", "Refused")},
          {"429", ref("responses", "Throttled")},
          {"502", ref("responses", "SmscRefused")},
          {"503", ref("responses", "Unavailable")},
          {"504", ref("responses", "Timeout")}}}}}};
  // GET of one message by its 32-hex-digit id, with the same Basic security as sending.
  p["/v1/messages/{id}"] = {
      {"get",
       {{"operationId", "getMessage"},
        {"summary", "A message sent earlier, with its parts and their receipts"},
        {"security", basic},
        {"parameters",
         Json::array({{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", schemaRef("MessageId")}}})},
        {"responses",
         {{"200", {{"description", "The message."}, {"content", {{"application/json", {{"schema", schemaRef("Message")}}}}}}},
          {"401", ref("responses", "Unauthorized")},
          {"403", ref("responses", "Forbidden")},
          {"404", ref("responses", "NotFound")},
          {"503", ref("responses", "Unavailable")}}}}}};
  // The document describes itself. An empty security array means no credentials are needed, and
  // its schema only asks for "openapi" and "info".
  p["/v1/openapi.json"] = {
      {"get",
       {{"operationId", "getOpenApi"},
        {"summary", "This document"},
        {"security", Json::array()},
        {"responses",
         {{"200",
           {{"description", "The OpenAPI document of this listener."},
            {"content",
             {{"application/json", {{"schema", {{"type", "object"}, {"required", strings({"openapi", "info"})}}}}}}}}}}}}}};
  // Kannel's path shares no components with the JSON paths except the Sendsms responses.
  p["/cgi-bin/sendsms"] = sendsmsPath();
  return p;
}

// Builds one outgoing call. Each call carries the Tandrel-Signature header parameter, and its
// responses describe how the receiver's status decides further attempts: 2XX ends them, 410 stops
// them, and anything else is tried again later.
Json webhook(std::string_view operationId, std::string_view summary, std::string_view schema) {
  return {{"post",
           {{"operationId", operationId},
            {"summary", summary},
            {"parameters", Json::array({ref("parameters", "Tandrel-Signature")})},
            {"requestBody", {{"required", true}, {"content", {{"application/json", {{"schema", schemaRef(schema)}}}}}}},
            {"responses",
             {{"2XX", {{"description", "Taken; not sent again."}}},
              {"410", {{"description", "Gone: this call is not made again."}}},
              {"default", {{"description", "Anything else: tried again later, backing off."}}}}}}}};
}

// The sections are inserted in the order they should appear, because ordered_json dumps in
// insertion order.
Json build() {
  Json components = Json::object();
  components["schemas"] = schemas();
  components["responses"] = responses();
  // Both headers are referenced by name from responses(): WWW-Authenticate by Unauthorized, and
  // Retry-After by Throttled.
  components["headers"] = {
      {"WWW-Authenticate",
       {{"description", "The Basic challenge."}, {"required", true},
        {"schema", {{"type", "string"}, {"const", kBasicChallenge}}}}},
      {"Retry-After",
       {{"description", "Whole seconds until the ESME's rate allows another message."},
        {"required", true},
        {"schema", {{"type", "integer"}, {"minimum", 1}}}}}};
  // In the pattern, v1 holds 64 lower-case hex digits: the 32 bytes of an HMAC-SHA256 written out
  // in hex. t is a run of decimal digits.
  components["parameters"] = {
      {"Tandrel-Signature",
       {{"name", "Tandrel-Signature"},
        {"in", "header"},
        {"required", false},
        {"description",
         "t=UNIX,v1=HEX: HEX is the lower-case HMAC-SHA256, keyed with the ESME's webhook_secret, of UNIX, \".\" "
         "and the body. Sent when the ESME has a webhook_secret."},
        {"schema", {{"type", "string"}, {"pattern", "^t=[0-9]+,v1=[0-9a-f]{64}$"}}}}}};
  // The key "basic" is the name that the paths' security requirements refer to.
  components["securitySchemes"] = {
      {"basic", {{"type", "http"}, {"scheme", "basic"}, {"description", "The ESME's system_id and password."}}}};

  Json doc = Json::object();
  // 3.1.0 is the version whose top-level "webhooks" member and JSON Schema keywords (const,
  // dependentSchemas, type arrays) this document uses.
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Tandrel messaging"},
                 {"version", "1.0.0"},
                 {"description",
                  "Sending SMS over HTTP through Tandrel's routing as an ESME: a JSON interface, Kannel's sendsms "
                  "for applications written for it, and the receipt and MO calls made to the ESME's receiver."}};
  doc["paths"] = paths();
  // The two calls made to the ESME's receiver, keyed by name, with ReceiptEvent and MoEvent as
  // their bodies.
  doc["webhooks"] = {{"receipt", webhook("receiptWebhook", "A message's final delivery receipt", "ReceiptEvent")},
                     {"mo", webhook("moWebhook", "A message received for the ESME", "MoEvent")}};
  doc["components"] = std::move(components);
  return doc;
}

}  // namespace

// The function-local static is built on the first call, and C++ makes that initialisation happen
// once even when several threads call at the same time. The returned reference stays valid for the
// rest of the program, and dump() with no indent gives one compact line.
const std::string& openApiDocument() {
  static const std::string document = build().dump();
  return document;
}

}  // namespace messaging
