// The route table of the management API: which handler a method and path
// reach, and the path segments cut out for it. Pure, so that it can be tested
// from a table and fuzzed.
#pragma once

#include <string>
#include <string_view>

namespace http {

enum class RouteKind {
  None,
  EsmeList,
  EsmeView,
  EsmeAdd,
  EsmeModify,
  EsmeRemove,
  TargetSetList,
  TargetSetView,
  TargetSetAdd,
  TargetSetModify,
  TargetSetRemove,
  TargetList,
  TargetView,
  TargetAdd,
  TargetModify,
  TargetRemove,
  Control,
};

struct Route {
  RouteKind kind = RouteKind::None;
  std::string first;   // system id or target set id, percent-decoded
  std::string second;  // target name, percent-decoded
};

// Maps a protected request to its route. The methods are "GET", "PUT",
// "POST", "DELETE" and their lower-case spellings; some routes only answer the
// upper-case spelling. Segments are cut on the raw path first and decoded
// afterwards, so an encoded "/" inside an id does not move the cut.
Route matchRoute(std::string_view method, std::string_view path);

const char* routeName(RouteKind kind);

}  // namespace http
