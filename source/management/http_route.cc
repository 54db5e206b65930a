/*
 * Maps a method and a raw path onto a RouteKind with up to two decoded path operands. matchRoute
 * dispatches by method to a per-method matcher. Each matcher tests path shapes in a fixed order,
 * and the first match wins. Operands are cut from the still-encoded path and decoded only in make,
 * so an encoded '/' never splits a name. For PUT and POST, an upper-case method name can reach
 * more routes than a lower-case one.
 */
#include "management/http_route.h"

#include "management/http_request.h"

namespace http {

namespace {

constexpr std::string_view kEsme = "/esme";
constexpr std::string_view kEsmePrefix = "/esme/";
constexpr std::string_view kSets = "/targetsets";
constexpr std::string_view kSetsPrefix = "/targetsets/";
constexpr std::string_view kTargets = "/targets";
constexpr std::string_view kTargetsInfix = "/targets/";
constexpr std::string_view kControl = "/control";
// Shortest path that can name one target: "/targetsets/" + "/targets/".
constexpr size_t kTargetPathMin = kSetsPrefix.size() + kTargetsInfix.size();

// A prefix only matches a path that is strictly longer than it.
bool hasPrefix(std::string_view path, std::string_view prefix) {
  // Because the match must be strictly longer, "/esme/" itself matches no prefix and so needs a
  // non-empty name.
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

Route make(RouteKind kind, std::string_view first = {}, std::string_view second = {}) {
  // Decoding happens after the cut, so "A%2FB" becomes the single operand "A/B".
  return Route{kind, percentDecode(first), percentDecode(second)};
}

// "/targetsets/{set}/targets/{target}", cut at the first "/targets/" after
// the prefix. Returns false when the path does not have that shape.
bool cutTargetPath(std::string_view path, std::string_view& set, std::string_view& target) {
  // The minimum is 12 + 9 = 21 bytes, so at least one byte must hold the set name or the target
  // name.
  if (path.size() <= kTargetPathMin || !hasPrefix(path, kSetsPrefix)) return false;
  std::string_view rest = path.substr(kSetsPrefix.size());
  // The cut is at the first "/targets/", so in "A/targets/t1/targets/t2" the set is "A" and the
  // target is "t1/targets/t2".
  size_t at = rest.find(kTargetsInfix);
  if (at == std::string_view::npos) return false;
  set = rest.substr(0, at);
  target = rest.substr(at + kTargetsInfix.size());
  return true;
}

Route matchGet(std::string_view path) {
  std::string_view set, target;
  // The target shape is tried first, so a target path is never taken as a target list or a set
  // view.
  if (cutTargetPath(path, set, target)) return make(RouteKind::TargetView, set, target);
  if (path == kSets) return make(RouteKind::TargetSetList);
  if (hasPrefix(path, kSetsPrefix)) {
    std::string_view rest = path.substr(kSetsPrefix.size());
    // This finds "/targets" without a trailing slash, so "A/targetsXYZ" is also a target list for
    // set "A".
    size_t at = rest.find(kTargets);
    if (at != std::string_view::npos) return make(RouteKind::TargetList, rest.substr(0, at));
    // A path ending in '/' is rejected here and then matches nothing further, so "/targetsets/A/"
    // gives None.
    if (path.back() != '/') return make(RouteKind::TargetSetView, rest);
  }
  if (path == kEsme) return make(RouteKind::EsmeList);
  if (hasPrefix(path, kEsmePrefix)) return make(RouteKind::EsmeView, path.substr(kEsmePrefix.size()));
  return {};
}

Route matchPut(bool upper, std::string_view path) {
  if (hasPrefix(path, kEsmePrefix)) return make(RouteKind::EsmeModify, path.substr(kEsmePrefix.size()));
  if (hasPrefix(path, kSetsPrefix)) {
    std::string_view rest = path.substr(kSetsPrefix.size());
    // A set name holding a raw '/' is not a set; only an upper-case PUT can go on to match a
    // target.
    if (rest.find('/') == std::string_view::npos) return make(RouteKind::TargetSetModify, rest);
  }
  std::string_view set, target;
  if (upper && cutTargetPath(path, set, target)) return make(RouteKind::TargetModify, set, target);
  return {};
}

Route matchPost(bool upper, std::string_view path) {
  if (path == kEsme) return make(RouteKind::EsmeAdd);
  if (path == kSets) return make(RouteKind::TargetSetAdd);
  // Lower-case post reaches only the two add routes above.
  if (!upper) return {};
  if (hasPrefix(path, kSetsPrefix)) {
    std::string_view rest = path.substr(kSetsPrefix.size());
    // rfind cuts at the last "/targets", so "A/targets/x/targets" adds to set "A/targets/x". A
    // plain "/targetsets/A" adds to "A".
    size_t at = rest.rfind(kTargets);
    return make(RouteKind::TargetAdd, at == std::string_view::npos ? rest : rest.substr(0, at));
  }
  if (path == kControl) return make(RouteKind::Control);
  return {};
}

Route matchDelete(std::string_view path) {
  if (hasPrefix(path, kSetsPrefix)) {
    std::string_view rest = path.substr(kSetsPrefix.size());
    // A slash-free rest is a set removal, so target paths with their slashes fall through to the
    // cut below.
    if (rest.find('/') == std::string_view::npos) return make(RouteKind::TargetSetRemove, rest);
  }
  if (hasPrefix(path, kEsmePrefix)) return make(RouteKind::EsmeRemove, path.substr(kEsmePrefix.size()));
  std::string_view set, target;
  if (cutTargetPath(path, set, target)) return make(RouteKind::TargetRemove, set, target);
  return {};
}

}  // namespace

Route matchRoute(std::string_view method, std::string_view path) {
  // Methods match only in all-upper or all-lower form; "Get" returns the empty route.
  if (method == "GET" || method == "get") return matchGet(path);
  if (method == "PUT" || method == "put") return matchPut(method == "PUT", path);
  if (method == "POST" || method == "post") return matchPost(method == "POST", path);
  if (method == "DELETE" || method == "delete") return matchDelete(path);
  return {};
}

const char* routeName(RouteKind kind) {
  switch (kind) {
    case RouteKind::None: return "none";
    case RouteKind::EsmeList: return "esmeList";
    case RouteKind::EsmeView: return "esmeView";
    case RouteKind::EsmeAdd: return "esmeAdd";
    case RouteKind::EsmeModify: return "esmeModify";
    case RouteKind::EsmeRemove: return "esmeRemove";
    case RouteKind::TargetSetList: return "targetSetList";
    case RouteKind::TargetSetView: return "targetSetView";
    case RouteKind::TargetSetAdd: return "targetSetAdd";
    case RouteKind::TargetSetModify: return "targetSetModify";
    case RouteKind::TargetSetRemove: return "targetSetRemove";
    case RouteKind::TargetList: return "targetList";
    case RouteKind::TargetView: return "targetView";
    case RouteKind::TargetAdd: return "targetAdd";
    case RouteKind::TargetModify: return "targetModify";
    case RouteKind::TargetRemove: return "targetRemove";
    case RouteKind::Control: return "control";
  }
  // Reached only for a value outside the listed enumerators.
  return "none";
}

}  // namespace http
