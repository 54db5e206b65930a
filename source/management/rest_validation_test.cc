/*
 * Table-driven test of restBodyTypeProblem: each case pairs a route kind and a JSON body text with
 * the exact message expected, or an empty one when the body should pass. The cases cover a wrong
 * type for string, number, boolean and array rules, elements of other types inside an array, null
 * targets, unknown members, a body that is not an object, and a route that reads the
 * configuration.
 */
#include "management/rest_validation.h"

#include <gtest/gtest.h>

namespace {

using http::RouteKind;
using nlohmann::json;

TEST(RestValidation, RefusesMembersOfTheWrongType) {
  struct Case {
    const char* name;
    RouteKind kind;
    const char* body;
    const char* problem;
  };
  // In "set targets not array", id, name and submits_enabled come before targets in the rule table
  // and are all right, so the expected message shows that targets is really reached and checked.
  const Case cases[] = {
      {"esme fine", RouteKind::EsmeAdd,
       R"({"systemid":"e","targetset":"A","tpslimit":5,"allowedips":["1.2.3.4"],"binding_enabled":true})", ""},
      {"tpslimit as string", RouteKind::EsmeModify, R"({"tpslimit":"10"})", "Field tpslimit must be a number"},
      {"password as number", RouteKind::EsmeAdd, R"({"systemid":"e","password":12})", "Field password must be a string"},
      {"allowedips not array", RouteKind::EsmeModify, R"({"allowedips":"1.2.3.4"})",
       "Field allowedips must be an array"},
      {"other elements are skipped at load", RouteKind::EsmeModify, R"({"allowedips":["a",1]})", ""},
      {"set targets null", RouteKind::TargetSetAdd, R"({"id":"A","targets":null})", ""},
      {"binding flag as string", RouteKind::EsmeModify, R"({"binding_enabled":"yes"})",
       "Field binding_enabled must be a boolean"},
      {"set targets not array", RouteKind::TargetSetAdd, R"({"id":"A","name":"n","submits_enabled":true,"targets":{}})",
       "Field targets must be an array"},
      {"set name as number", RouteKind::TargetSetModify, R"({"name":1})", "Field name must be a string"},
      {"target port as string", RouteKind::TargetAdd, R"({"name":"t","port":"2775"})", "Field port must be a number"},
      {"target admindown as number", RouteKind::TargetModify, R"({"admindown":0})",
       "Field admindown must be a boolean"},
      {"unknown members are the handlers' business", RouteKind::EsmeAdd, R"({"other":[1]})", ""},
      {"not an object", RouteKind::EsmeAdd, "[1]", ""},
      {"reading route", RouteKind::EsmeView, R"({"tpslimit":"x"})", ""},
  };
  for (const Case& c : cases) {
    // Puts the case name into any failure reported inside this iteration, so a failing row can be
    // told apart from the others.
    SCOPED_TRACE(c.name);
    // json::parse throws on malformed text, so every body here must be valid JSON; an empty
    // expected string matches the empty reason returned for a body that passes.
    EXPECT_EQ(restBodyTypeProblem(c.kind, json::parse(c.body)), c.problem);
  }
}

}  // namespace
