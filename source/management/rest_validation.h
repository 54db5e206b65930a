// Type checks of the JSON bodies that change the configuration. A member of
// a known name with the wrong JSON type is refused before anything changes,
// so that a saved document always loads again. Pure: body in, reason out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "management/http_route.h"

// The reason the body of a change route is refused ("Field tpslimit must be
// a number"), or empty when every known member has its type. Members the
// configuration does not know are left to the handlers, as are bodies that
// are not objects.
std::string restBodyTypeProblem(http::RouteKind kind, const nlohmann::json& body);
