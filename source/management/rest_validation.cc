/*
 * Checks the JSON types of the known members of a body that changes the configuration and words
 * the first mismatch as a message. restBodyTypeProblem picks a rule table by route kind, check
 * walks that table in order and looks each name up in the body, and hasKind and kindName decide
 * the match and word the message. Members that are absent, or that no table names, pass.
 */
#include "management/rest_validation.h"

#include <string_view>

using nlohmann::json;

namespace {

enum class Kind { String, Number, Boolean, Array, ArrayOrNull };

// One rule: a member name and the JSON type its value must have when the member is present.
struct MemberRule {
  const char* name;
  Kind kind;
};

// What the configuration loader reads from each member (a number also takes
// a boolean there, so both pass).
constexpr MemberRule kESMERules[] = {
    {"systemid", Kind::String},         {"targetset", Kind::String},
    {"sharedtargetsetid", Kind::String}, {"password", Kind::String},
    {"password_hash", Kind::String},    {"tpslimit", Kind::Number},
    {"binding_enabled", Kind::Boolean}, {"submits_enabled", Kind::Boolean},
    {"inboundmo", Kind::Array},         {"allowedips", Kind::Array},
    {"routes-mt", Kind::Array},         {"http_enabled", Kind::Boolean},
    {"webhook_url", Kind::String},      {"webhook_secret", Kind::String},
    {"delivery", Kind::String},
};

constexpr MemberRule kTargetSetRules[] = {
    {"id", Kind::String},
    {"name", Kind::String},
    {"submits_enabled", Kind::Boolean},
    {"targets", Kind::ArrayOrNull},  // the handlers put the targets in one by one
};

constexpr MemberRule kTargetRules[] = {
    {"name", Kind::String},       {"host", Kind::String},        {"port", Kind::Number},
    {"bindqty", Kind::Number},    {"systemid", Kind::String},    {"password", Kind::String},
    {"systemtype", Kind::String}, {"weight", Kind::Number},      {"admindown", Kind::Boolean},
    {"usetxrx", Kind::Boolean},   {"userxonly", Kind::Boolean},  {"tpslimit", Kind::Number},
    {"tls", Kind::Boolean},       {"tls_verify", Kind::Boolean}, {"tls_ca", Kind::String},
    {"tls_server_name", Kind::String},
};

bool hasKind(const json& value, Kind kind) {
  switch (kind) {
    case Kind::String:
      return value.is_string();
    case Kind::Number:
      // A boolean also passes as a number, so {"tpslimit":true} is accepted.
      return value.is_number() || value.is_boolean();
    case Kind::Boolean:
      return value.is_boolean();
    case Kind::Array:
      return value.is_array();  // elements of another type are skipped at load
    case Kind::ArrayOrNull:
      return value.is_array() || value.is_null();
  }
  // Reached only for a value outside the enum; such a rule never matches.
  return false;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::String: return "a string";
    case Kind::Number: return "a number";
    case Kind::Boolean: return "a boolean";
    case Kind::Array:
    // The message for ArrayOrNull says "an array" even though null also passes.
    case Kind::ArrayOrNull: return "an array";
  }
  return "";
}

// Taking the array by reference keeps N, so the loop covers exactly the table's entries. Table
// order, not body order, decides which mismatch is reported when several members are wrong.
template <size_t N>
std::string check(const json& body, const MemberRule (&rules)[N]) {
  for (const MemberRule& rule : rules) {
    auto it = body.find(rule.name);
    if (it != body.end() && !hasKind(*it, rule.kind)) {
      return std::string("Field ") + rule.name + " must be " + kindName(rule.kind);
    }
  }
  return {};
}

}  // namespace

std::string restBodyTypeProblem(http::RouteKind kind, const json& body) {
  // Non-object bodies, such as [1], pass with no reason; the handlers deal with them.
  if (!body.is_object()) return {};
  using http::RouteKind;
  switch (kind) {
    case RouteKind::EsmeAdd:
    case RouteKind::EsmeModify:
      return check(body, kESMERules);
    case RouteKind::TargetSetAdd:
    case RouteKind::TargetSetModify:
      return check(body, kTargetSetRules);
    case RouteKind::TargetAdd:
    case RouteKind::TargetModify:
      return check(body, kTargetRules);
    // Other route kinds, such as EsmeView, are not checked, whatever the body holds.
    default:
      return {};
  }
}
