/*
 * Tests how tandrel.conf is loaded into the live tables: validation messages, record defaults and
 * conversions, setting getters, the generation counter, snapshots, and compiled MT rules. Small
 * helpers build a complete target, a target set and a country rule, which cases then alter.
 * loadText writes the text into the current directory, runs performLoad with standard output
 * captured, and gathers the logged warnings. Each test runs in a fresh temporary directory, and
 * table-driven tests make a new one per case so that files and log lines never carry over between
 * cases.
 */
#include "config/configuration.h"

#include <gtest/gtest.h>

#include "config/config_json.h"
#include "config_test_util.h"
#include "test_support.h"

using nlohmann::json;
using testsupport::ScopedCwd;
using testsupport::TempDir;

namespace {

// A target object with every required member; tests change what they need.
json target(const std::string& name) {
  // Carries the eight members that processTarget requires, as the missing host and admindown cases
  // show. Port, tpslimit, usetxrx and userxonly are left out so their defaults apply.
  return json{{"name", name},     {"host", "127.0.0.1"}, {"bindqty", 1}, {"systemid", "sys"},
              {"password", "pw"}, {"systemtype", ""},    {"weight", 1},  {"admindown", false}};
}

json targetSet(const std::string& id, json targets) {
  return json{{"id", id}, {"name", id + " name"}, {"submits_enabled", true}, {"targets", targets}};
}

// A destination country rule, which compiles to a destination prefix test on value.
json rule(const std::string& value, const std::string& set) {
  return json{{"criteria", {{"match", "destination"}, {"type", "country"}, {"value", value}}},
              {"targetset", set}};
}

// fileMissing is set by performLoad; out holds captured standard output, where some messages go
// instead of the log.
struct LoadResult {
  bool ok = false;
  bool fileMissing = false;
  std::vector<std::string> warnings;
  std::string out;
};

// Overwrites tandrel.conf on every call, so calling it again on the same configuration reloads it
// from the file.
LoadResult loadText(ZorbelConfiguration& config, const std::string& text) {
  testsupport::writeFile("tandrel.conf", text);
  LoadResult r;
  testing::internal::CaptureStdout();
  r.ok = config.performLoad(r.fileMissing);
  r.out = testing::internal::GetCapturedStdout();
  r.warnings = configtest::warnings();
  return r;
}

class ConfigurationTest : public testing::Test {
 protected:
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
};

TEST_F(ConfigurationTest, ValidationReportsEveryProblemItFinds) {
  const std::string kInvalid =
      "ZorbelConfiguration::performLoad Configuration file tandrel.conf invalid";
  const std::string kParse = "ZorbelConfiguration::parseConfig ";
  const std::string kTarget = "ZorbelConfiguration::processTarget ";
  const std::string kException = "ZorbelConfiguration::performLoad Exception [json.exception.";

  // Each of the first three is one character past its limit: systemid 15, password 8, systemtype
  // 12. atTheLimits sits exactly on all three and must load.
  json tooLongSystemId = target("t1");
  tooLongSystemId["systemid"] = "abcdefghijklmnop";  // 16
  json tooLongPassword = target("t1");
  tooLongPassword["password"] = "123456789";  // 9
  json tooLongType = target("t1");
  tooLongType["systemtype"] = "ABCDEFGHIJKLM";  // 13
  json atTheLimits = target("t1");
  atTheLimits["systemid"] = "abcdefghijklmno";
  atTheLimits["password"] = "12345678";
  atTheLimits["systemtype"] = "ABCDEFGHIJKL";
  json noHost = target("t1");
  noHost.erase("host");
  json noAdminDown = target("t1");
  noAdminDown.erase("admindown");
  json stringAdminDown = target("t1");
  stringAdminDown["admindown"] = "false";

  struct Case {
    const char* name;
    json document;
    bool ok;
    std::vector<std::string> warnings;  // each a prefix of the logged line
  };
  // The valid document repeats t1 inside one set, while t1 in two different sets is a duplicate. A
  // missing password only warns. A target set without targets stops the parse, so neither set B's
  // host nor e1's missing field is reported. Bad global and ESME rules are each reported before
  // the summary, and a type_error ends the load with only the exception line.
  const std::vector<Case> cases = {
      {"empty object", json::object(), true, {}},
      {"full valid document",
       json{{"targetsets", {targetSet("A", {target("t1"), target("t1")})}},
            {"routes-mt", {rule("44", "A")}},
            {"esme",
             {{{"systemid", "e1"}, {"sharedtargetsetid", "A"}, {"routes-mt", {rule("1", "A")}}}}}},
       true,
       {kParse + "ESME e1 has neither password nor password_hash: any password binds it"}},
      {"target set without targets stops the parse",
       json{{"targetsets",
             {{{"id", "A"}, {"name", "n"}, {"submits_enabled", true}}, targetSet("B", {noHost})}},
            {"esme", {{{"systemid", "e1"}}}}},
       false,
       {kParse + "Invalid configuration file - missing id, name, submits_enabled or targets in "
                 "target set",
        kInvalid}},
      {"target missing host",
       json{{"targetsets", {targetSet("A", {noHost})}}},
       false,
       {kTarget + "Invalid configuration file - missing required field 'host' in target",
        kInvalid}},
      {"target missing admindown",
       json{{"targetsets", {targetSet("A", {noAdminDown})}}},
       false,
       {kTarget + "Invalid configuration file - missing required field 'admindown' in target",
        kInvalid}},
      {"same target name in two sets",
       json{{"targetsets",
             {targetSet("A", {target("t1")}), targetSet("B", {target("t2"), target("t1")})}}},
       false,
       {kTarget + "Invalid configuration file - duplicate target t1", kInvalid}},
      {"target systemid too long",
       json{{"targetsets", {targetSet("A", {tooLongSystemId})}}},
       false,
       {kTarget +
            "Invalid configuration file - target t1: field 'systemid' is longer than 15 characters",
        kInvalid}},
      {"target password too long",
       json{{"targetsets", {targetSet("A", {tooLongPassword})}}},
       false,
       {kTarget +
            "Invalid configuration file - target t1: field 'password' is longer than 8 characters",
        kInvalid}},
      {"target systemtype too long",
       json{{"targetsets", {targetSet("A", {tooLongType})}}},
       false,
       {kTarget + "Invalid configuration file - target t1: field 'systemtype' is longer than 12 "
                  "characters",
        kInvalid}},
      {"target fields at their limits",
       json{{"targetsets", {targetSet("A", {atTheLimits})}}},
       true,
       {}},
      {"global rules with bad shapes",
       json{{"routes-mt",
             {json{{"criteria", {{"match", "destination"}, {"type", "exact"}, {"value", "1"}}}},
              json{{"criteria", {{"match", "destination"}, {"type", "exact"}}}, {"targetset", "A"}},
              json{{"criteria", "x"}, {"targetset", "A"}}, rule("44", "A")}}},
       false,
       {kParse + "Invalid global routes-mt rule: missing criteria or targetset",
        kParse + "Invalid criteria in global routes-mt: missing match/type/value",
        kParse + "Invalid criteria in global routes-mt: missing match/type/value", kInvalid}},
      {"ESME problems are all reported",
       json{{"esme",
             {{{"systemid", "e1"}},
              {{"systemid", "e2"},
               {"sharedtargetsetid", "A"},
               {"routes-mt", {json{{"targetset", "A"}}}}},
              {{"systemid", "e3"},
               {"sharedtargetsetid", "A"},
               {"routes-mt", {json{{"criteria", {{"type", "exact"}}}, {"targetset", "A"}}}}}}}},
       false,
       {kParse + "Invalid configuration file - missing systemid or sharedtargetsetid field in ESME",
        kParse + "Invalid routes-mt rule: missing criteria or targetset",
        kParse + "Invalid criteria in routes-mt: missing match/type/value", kInvalid}},
      {"duplicate ESME goes to standard output only",
       json{{"esme",
             {{{"systemid", "e1"}, {"sharedtargetsetid", "A"}},
              {{"systemid", "e1"}, {"sharedtargetsetid", "B"}}}}},
       false,
       {kInvalid}},
      {"ESME tpslimit as a string",
       json{{"esme", {{{"systemid", "e1"}, {"sharedtargetsetid", "A"}, {"tpslimit", "5"}}}}},
       false,
       {kException + "type_error"}},
      {"target admindown as a string",
       json{{"targetsets", {targetSet("A", {stringAdminDown})}}},
       false,
       {kException + "type_error"}},
      {"ESME list of the wrong type",
       json{{"esme", {{"systemid", "e1"}}}},
       false,
       {kParse + "Invalid configuration file - esme is not an array", kInvalid}},
      {"document that is not an object",
       json::array(),
       false,
       {kParse + "Invalid configuration file - the document is not a JSON object", kInvalid}},
  };

  // Every case gets its own directory and a fresh configuration, so no table or log line carries
  // over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    ScopedCwd caseCwd(caseDir.path());
    ZorbelConfiguration config;
    LoadResult r = loadText(config, c.document.dump());
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_FALSE(r.fileMissing);
    // Counts are compared first, so a mismatch prints the full list instead of indexing past the
    // end.
    ASSERT_EQ(r.warnings.size(), c.warnings.size()) << testing::PrintToString(r.warnings);
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(r.warnings[i].substr(0, c.warnings[i].size()), c.warnings[i]) << r.warnings[i];
    }
    // A failed load must not leave any partial table behind.
    if (!c.ok) {
      EXPECT_TRUE(config.confESME.empty());
      EXPECT_TRUE(config.confSharedTargetSets.empty());
      EXPECT_TRUE(config.globalMTRules.empty());
    }
  }
}

TEST_F(ConfigurationTest, DuplicateESMEIsPrintedNotLogged) {
  ZorbelConfiguration config;
  json doc{{"esme",
            {{{"systemid", "e1"}, {"sharedtargetsetid", "A"}},
             {{"systemid", "e1"}, {"sharedtargetsetid", "B"}}}}};
  LoadResult r = loadText(config, doc.dump());
  EXPECT_FALSE(r.ok);
  // The duplicate message reaches captured standard output but never application.log.
  EXPECT_NE(r.out.find("Invalid configuration file - duplicate ESME systemid e1\n"),
            std::string::npos);
  EXPECT_EQ(testsupport::readFile("application.log").find("duplicate ESME"), std::string::npos);
}

// Only a missing file sets the flag. The flag starts as the opposite of the expected value, which
// proves performLoad writes it. An empty file fails silently, malformed text logs the parse
// position, and comments are rejected as invalid JSON.
TEST_F(ConfigurationTest, UnreadableInputs) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file at all
    bool fileMissing;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"no file",
       nullptr,
       true,
       {"ZorbelConfiguration::performLoad Unable to open configuration file tandrel.conf"}},
      {"empty file", "", false, {}},
      {"not JSON",
       "{\"base\": ",
       false,
       {"ZorbelConfiguration::performLoad Exception JSON parse error at byte "}},
      {"comments are not JSON",
       "{ // note\n}",
       false,
       {"ZorbelConfiguration::performLoad Exception JSON parse error at byte "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    ScopedCwd caseCwd(caseDir.path());
    if (c.text != nullptr) testsupport::writeFile("tandrel.conf", c.text);
    ZorbelConfiguration config;
    bool missing = !c.fileMissing;
    testing::internal::CaptureStdout();
    bool ok = config.performLoad(missing);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(missing, c.fileMissing);
    auto w = configtest::warnings();
    ASSERT_EQ(w.size(), c.warnings.size()) << testing::PrintToString(w);
    for (size_t i = 0; i < w.size(); ++i)
      EXPECT_EQ(w[i].substr(0, c.warnings[i].size()), c.warnings[i]);
  }
}

TEST_F(ConfigurationTest, RecordsGetTheirDefaultsAndConversions) {
  // minimal keeps only the required members so defaults show. converted supplies a float port, a
  // boolean bindqty and the optional flags.
  json minimal = target("plain");
  json converted = target("converted");
  converted["port"] = 2776.9;
  converted["bindqty"] = true;
  converted["weight"] = 3;
  converted["tpslimit"] = 10;
  converted["usetxrx"] = true;
  converted["userxonly"] = true;
  // Set A appears twice, and the later one replaces the earlier, so A holds only "again". The
  // inbound lists deliberately contain non-strings and junk entries.
  json doc{
      {"targetsets",
       {targetSet("A", {minimal}), targetSet("B", {converted}), targetSet("A", {target("again")})}},
      {"routes-mt", {rule("44", "A"), rule("33", "B")}},
      {"esme",
       {{{"systemid", "defaults"}, {"sharedtargetsetid", "A"}},
        {{"systemid", "wide"},
         {"sharedtargetsetid", "B"},
         {"tpslimit", 70000},
         {"binding_enabled", false},
         {"submits_enabled", false},
         {"password", "pw"},
         {"password_hash", "$2b$hash"},
         {"inboundmo", {"100", 5, "200"}},
         {"numbering", {{{"numbers", {"999"}}}}},
         {"allowedips", {"10.0.0.1", false}},
         {"routes-mt", {rule("1", "B")}}},
        {{"systemid", "numbered"},
         {"sharedtargetsetid", "A"},
         {"tpslimit", 12.9},
         {"numbering",
          {{{"numbers", {"300", "200"}}}, "junk", {{"numbers", "no"}}, {{"numbers", {"400"}}}}}},
        {{"systemid", "[10.1.1.1]byaddr"}, {"sharedtargetsetid", "A"}, {"tpslimit", true}}}}};
  ZorbelConfiguration config;
  LoadResult r = loadText(config, doc.dump());
  ASSERT_TRUE(r.ok) << testing::PrintToString(r.warnings);

  // A later set with the same id replaces the earlier one.
  ASSERT_EQ(config.confSharedTargetSets.size(), 2u);
  const SharedTargetSet* a = config.findTargetSet("A");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->targets.size(), 1u);
  EXPECT_EQ(a->targets[0].name, "again");
  EXPECT_EQ(a->name, "A name");
  EXPECT_TRUE(a->submitsEnabled);
  EXPECT_EQ(config.findTargetSet("C"), nullptr);

  ASSERT_NE(config.findTargetSet("B"), nullptr);
  const TargetEntry& c = config.findTargetSet("B")->targets.at(0);
  // 2776.9 truncates to 2776 and true becomes 1, the same conversions jsonInteger makes.
  EXPECT_EQ(c.port, 2776u);
  EXPECT_EQ(c.bindQty, 1u);
  EXPECT_EQ(c.weight, 3u);
  EXPECT_EQ(c.tpsLimit, 10u);
  EXPECT_TRUE(c.useTxRx);
  EXPECT_TRUE(c.useRxOnly);

  const TargetEntry& d = a->targets[0];
  EXPECT_EQ(d.port, 2775u);
  EXPECT_EQ(d.tpsLimit, 32000u);
  EXPECT_FALSE(d.useTxRx);
  EXPECT_FALSE(d.useRxOnly);
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.systemId, "sys");
  EXPECT_EQ(d.password, "pw");

  const ESMEEntry* e = config.findESME("defaults");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tpsLimit, 65535);
  EXPECT_TRUE(e->bindingEnabled);
  EXPECT_TRUE(e->submitsEnabled);
  EXPECT_TRUE(e->inboundNumbers.empty());
  EXPECT_TRUE(e->password.empty());
  EXPECT_TRUE(e->passwordHash.empty());

  const ESMEEntry* w = config.findESME("wide");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->tpsLimit, 4464);  // 70000 keeps its low 16 bits
  EXPECT_FALSE(w->bindingEnabled);
  EXPECT_FALSE(w->submitsEnabled);
  EXPECT_EQ(w->password, "pw");
  EXPECT_EQ(w->passwordHash, "$2b$hash");
  // The number 5 in inboundmo is dropped; only strings are kept.
  EXPECT_EQ(w->inboundNumbers, (std::vector<std::string>{"100", "200"}));  // "numbering" ignored
  // false is dropped from allowedips in the same way.
  EXPECT_EQ(w->allowedIPs, (std::vector<std::string>{"10.0.0.1"}));
  ASSERT_EQ(w->mtRules.size(), 1u);
  EXPECT_EQ(w->mtRules[0].rule, rule("1", "B"));
  EXPECT_TRUE(w->mtRules[0].usable);
  EXPECT_EQ(w->mtRules[0].value, "1");

  const ESMEEntry* n = config.findESME("numbered");
  ASSERT_NE(n, nullptr);
  // 12.9 truncates to 12. "junk" and the entry whose numbers is a string are skipped, which leaves
  // 300, 200 and 400 in file order.
  EXPECT_EQ(n->tpsLimit, 12);
  EXPECT_EQ(n->inboundNumbers, (std::vector<std::string>{"300", "200", "400"}));
  // true counts as 1. A systemid carrying a bracketed address is stored under that full string.
  EXPECT_EQ(config.findESME("[10.1.1.1]byaddr")->tpsLimit, 1);

  // A number listed by several ESMEs belongs to the last in file order.
  ASSERT_NE(config.systemIdForNumber("200"), nullptr);
  // Both wide and numbered list 200, and numbered comes later in the file. 999 appears only under
  // wide's ignored numbering, so it maps to no one.
  EXPECT_EQ(*config.systemIdForNumber("200"), "numbered");
  EXPECT_EQ(*config.systemIdForNumber("100"), "wide");
  EXPECT_EQ(config.systemIdForNumber("999"), nullptr);
  ASSERT_NE(config.numbersOfESME("wide"), nullptr);
  EXPECT_EQ(*config.numbersOfESME("wide"), w->inboundNumbers);
  EXPECT_TRUE(config.numbersOfESME("defaults")->empty());

  // Global rules keep their file order.
  ASSERT_EQ(config.globalRules().size(), 2u);
  EXPECT_EQ(config.globalRules()[0].value, "44");
  EXPECT_EQ(config.globalRules()[1].targetSet, "B");
}

// The validation pass runs the same readers as loading but must fill nothing live, which lets
// adoptShared validate a document before clearing its tables.
TEST_F(ConfigurationTest, ValidationPassLeavesLiveTablesAlone) {
  ZorbelConfiguration config;
  json doc{{"targetsets", {targetSet("A", {target("t")})}},
           {"routes-mt", {rule("1", "A")}},
           {"esme", {{{"systemid", "e"}, {"password", "p"}, {"sharedtargetsetid", "A"}, {"inboundmo", {"1"}}}}}};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(config.parseConfig(false, doc));
  EXPECT_TRUE(config.confESME.empty());
  EXPECT_TRUE(config.confSharedTargetSets.empty());
  EXPECT_TRUE(config.globalMTRules.empty());
  EXPECT_TRUE(config.numberToESME.empty());
  EXPECT_TRUE(config.esmeNumbers.empty());
  // The scratch tables are empty again: a second pass sees no duplicates.
  EXPECT_TRUE(config.parseConfig(true, doc));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(config.confESME.size(), 1u);
  EXPECT_EQ(config.confSharedTargetSets.size(), 1u);
  EXPECT_EQ(config.globalMTRules.size(), 1u);
  // Each pass echoes each target once, compact and with its password masked.
  const std::string echo =
      "{\"admindown\":false,\"bindqty\":1,\"host\":\"127.0.0.1\",\"name\":\"t\","
      "\"password\":\"********\",\"systemid\":\"sys\",\"systemtype\":\"\",\"weight\":1}\n";
  // Exactly two echoes, one per pass, each compact with sorted keys.
  EXPECT_EQ(out, echo + echo);
}

TEST_F(ConfigurationTest, ProcessTargetWithoutDuplicateCheckForRestCallers) {
  ZorbelConfiguration config;
  testing::internal::CaptureStdout();
  // Target t is loaded first, so the call below checks that passing false lets the same name
  // through.
  ASSERT_TRUE(config.parseConfig(true, json{{"targetsets", {targetSet("A", {target("t")})}}}));
  bool invalid = false;
  TargetEntry t;
  config.processTarget(invalid, t, target("t"), false);
  EXPECT_FALSE(invalid);
  EXPECT_EQ(t.name, "t");
  json bad = target("x");
  bad.erase("systemid");
  // Without systemid the target is invalid, and the output record keeps the values from the
  // previous call.
  config.processTarget(invalid, t, bad, false);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(invalid);
  EXPECT_EQ(t.name, "t");  // not filled
}

// getBaseBool treats a non-boolean as absent, while getBaseInt and getBaseString throw type_error
// on the wrong type. Integers truncate toward zero (-3.9 gives -3), and 1e300 clamps to INT64_MAX.
// String lists drop non-strings and return the default for a non-array. Section getters return the
// default when the section is not an object or the key is absent.
TEST_F(ConfigurationTest, SettingGettersApplyTheirConversions) {
  ZorbelConfiguration config;
  config.jconfig = json{{"base",
                         {{"log.level", "FINE"},
                          {"log.audit", "true"},
                          {"ipwhitelistonly", true},
                          {"smpp.port", 2776.7},
                          {"smpp.max_connections_per_ip", -3.9},
                          {"flag.int", true},
                          {"num.string", "20"},
                          {"str.number", 5},
                          {"big", 1e300},
                          {"smpp.trusted_networks", {"10.0.0.0/8", 1, "192.168.0.0/16"}}}},
                        {"cdr", {{"mode", "correlate"}, {"batch_size", 10}}},
                        {"lookup", {{"enabled", true}}},
                        {"eli", "not an object"}};
  EXPECT_EQ(config.getBaseString("log.level", "INFO"), "FINE");
  EXPECT_EQ(config.getBaseString("absent", "dflt"), "dflt");
  EXPECT_FALSE(config.getBaseBool("log.audit", false));  // a string counts as absent
  EXPECT_TRUE(config.getBaseBool("ipwhitelistonly", false));
  EXPECT_TRUE(config.getBaseBool("absent", true));
  EXPECT_EQ(config.getBaseInt("smpp.port", 2775), 2776);
  EXPECT_EQ(config.getBaseInt("smpp.max_connections_per_ip", 20), -3);
  EXPECT_EQ(config.getBaseInt("flag.int", 0), 1);
  EXPECT_EQ(config.getBaseInt("absent", 20), 20);
  EXPECT_EQ(config.getBaseInt("big", 0), INT64_MAX);
  EXPECT_THROW(config.getBaseInt("num.string", 0), json::type_error);
  EXPECT_THROW(config.getBaseString("str.number", ""), json::type_error);
  EXPECT_EQ(config.getBaseStringList("smpp.trusted_networks", {}),
            (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(config.getBaseStringList("log.level", {"d"}), (std::vector<std::string>{"d"}));
  EXPECT_EQ(config.getSectionString("cdr", "mode", "none"), "correlate");
  EXPECT_EQ(config.getSectionInt("cdr", "batch_size", 1000), 10);
  EXPECT_EQ(config.getSectionInt("cdr", "cleanup_interval", 24), 24);
  EXPECT_TRUE(config.getSectionBool("lookup", "enabled", false));
  EXPECT_EQ(config.getSectionString("eli", "url", "u"), "u");  // section not an object

  // With no base object, getBaseInt falls back to its default.
  config.jconfig = json::object();  // no "base" at all
  EXPECT_EQ(config.getBaseInt("smpp.port", 2775), 2775);
}

}  // namespace

namespace {

// make run starts the daemon on this file: it must stay loadable.
TEST_F(ConfigurationTest, DemoConfigurationLoads) {
  // Copies the repository's demo file into the temporary directory so performLoad finds it under
  // its usual name.
  testsupport::writeFile("tandrel.conf",
                         testsupport::readFile(std::string(TANDREL_SOURCE_DIR) + "/demo/tandrel.conf"));
  ZorbelConfiguration config;
  bool missing = true;
  testing::internal::CaptureStdout();
  bool ok = config.performLoad(missing);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << testing::PrintToString(configtest::warnings());
  const ESMEEntry* demo = config.findESME("demo");
  ASSERT_NE(demo, nullptr);
  EXPECT_EQ(demo->password, "demo");
  EXPECT_EQ(demo->sharedTargetSetId, "INTERNAL_SMSC_SIM");
  EXPECT_EQ(config.getBaseInt("api.port", 80), 8080);
  EXPECT_EQ(config.getBaseInt("smpp.port", 0), 2775);
  EXPECT_EQ(config.getBaseString("log.level", ""), "INFO");
  EXPECT_EQ(config.getBaseString("auth.client_id", ""), "admin");
  EXPECT_EQ(config.getBaseString("auth.client_secret", ""), "change-me-demo-secret");
  // The client secret loads into base but must not appear in anything the load printed.
  EXPECT_EQ(out.find("change-me-demo-secret"), std::string::npos);
}

}  // namespace

// Readers cache what they looked up until the generation moves, so every
// change must move it: within one clock tick, and when the clock steps back.
TEST(ConfigurationGeneration, EveryTouchMovesItForward) {
  // The generation takes the clock's microseconds unless that is not above the previous value, in
  // which case it becomes the previous value plus one. Trace: 5000000, then the same tick gives
  // 5000001, the clock stepping back to 1000 gives 5000002, and 9000000 is larger, so it is used
  // as is.
  ManualClock clock(5000000);
  ZorbelConfiguration config(clock);
  std::vector<uint64_t> seen;
  config.touchGeneration();
  seen.push_back(config.configGeneration.load());
  config.touchGeneration();  // same tick
  seen.push_back(config.configGeneration.load());
  clock.setNowUs(1000);  // clock stepped back
  config.touchGeneration();
  seen.push_back(config.configGeneration.load());
  clock.setNowUs(9000000);
  config.touchGeneration();
  seen.push_back(config.configGeneration.load());
  EXPECT_EQ(seen, (std::vector<uint64_t>{5000000, 5000001, 5000002, 9000000}));
}

// The message path reads a snapshot: the same one until a change is
// committed, a fresh one after it, and a holder's snapshot never changes
// under it. A reload replaces it whole.
TEST_F(ConfigurationTest, SnapshotFollowsCommittedChangesAndStaysFixedForItsHolder) {
  ManualClock clock(1000);
  ZorbelConfiguration config(clock);
  json doc = {{"esme", json::array({{{"systemid", "e1"}, {"password", "pw"},
                                     {"sharedtargetsetid", "A"}, {"tpslimit", 10}}})},
              {"targetsets", json::array({{{"id", "A"}, {"name", "A"}, {"submits_enabled", true},
                                           {"targets", json::array()}}})},
              {"routes-mt", json::array({rule("44", "B")})}};
  ASSERT_TRUE(loadText(config, doc.dump()).ok);

  std::shared_ptr<const ConfigSnapshot> first = config.snapshot();
  // e1 is found by systemid whatever peer string is passed, and e2 does not exist yet.
  ASSERT_NE(first->findESMEForPeer("e1", "[1.2.3.4]e1"), nullptr);
  EXPECT_EQ(first->findESMEForPeer("e1", "")->tpsLimit, 10);
  EXPECT_EQ(first->findESMEForPeer("e1", "")->sharedTargetSet, "A");
  EXPECT_EQ(first->findESMEForPeer("e2", "[1.2.3.4]e2"), nullptr);
  EXPECT_TRUE(first->submitsEnabled.at("A"));
  ASSERT_EQ(first->globalRules.size(), 1u);
  // Country 44 compiles to a destination prefix even though target set B is never defined.
  EXPECT_EQ(first->globalRules[0].test, CompiledRule::Test::DestinationPrefix);
  EXPECT_EQ(config.snapshot().get(), first.get());  // nothing changed

  {
    // Tables are changed under configLock, and touchGeneration marks the change so that the next
    // snapshot call rebuilds.
    std::lock_guard<std::mutex> lock(config.configLock);
    config.confESME["e1"].tpsLimit = 20;
    config.confESME["[1.2.3.4]e2"] = config.confESME["e1"];
    config.touchGeneration();
  }
  std::shared_ptr<const ConfigSnapshot> second = config.snapshot();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->findESMEForPeer("e1", "")->tpsLimit, 20);
  EXPECT_NE(second->findESMEForPeer("e2", "[1.2.3.4]e2"), nullptr);
  // The first snapshot still shows 10: a snapshot is never updated in place.
  EXPECT_EQ(first->findESMEForPeer("e1", "")->tpsLimit, 10);

  doc["esme"][0]["tpslimit"] = 30;
  // Reloading rebuilds the tables from the file, so the e2 entry that was added only in memory
  // disappears.
  ASSERT_TRUE(loadText(config, doc.dump()).ok);
  EXPECT_EQ(config.snapshot()->findESMEForPeer("e1", "")->tpsLimit, 30);
  EXPECT_EQ(config.snapshot()->findESMEForPeer("e2", "[1.2.3.4]e2"), nullptr);
}

// What each rule shape compiles to; the ones that can never match say so
// once, at compile time, instead of on every submission.
TEST(CompiledRules, KindsAreDecidedOnce) {
  using Test = CompiledRule::Test;
  // Builds a rule with an optional country that always routes to target set T.
  auto make = [](const char* match, const char* type, const char* value, const char* country) {
    json criteria = {{"match", match}, {"type", type}, {"value", value}};
    if (country != nullptr) criteria["country"] = country;
    return MTRouteRule::fromJson(json{{"criteria", criteria}, {"targetset", "T"}});
  };
  struct Case {
    const char* match;
    const char* type;
    const char* value;
    const char* country;
    Test test;
    const char* compiledValue;
  };
  // ndc joins country and value (44 and 77 give 4477), and without a country it can never match.
  // An invalid regex, country on source, an unknown match and an unknown type all compile to
  // Never. Regex kinds keep no value string.
  const Case cases[] = {
      {"destination", "exact", "4477", nullptr, Test::DestinationExact, "4477"},
      {"destination", "country", "44", nullptr, Test::DestinationPrefix, "44"},
      {"destination", "ndc", "77", "44", Test::DestinationPrefix, "4477"},
      {"destination", "ndc", "77", nullptr, Test::Never, ""},
      {"destination", "regex", "44[0-9]+", nullptr, Test::DestinationRegex, ""},
      {"destination", "regex", "(unclosed", nullptr, Test::Never, ""},
      {"source", "exact", "Shop", nullptr, Test::SourceExact, "Shop"},
      {"source", "regex", "S.*", nullptr, Test::SourceRegex, ""},
      {"source", "country", "44", nullptr, Test::Never, ""},
      {"sender", "exact", "x", nullptr, Test::Never, ""},
      {"destination", "suffix", "x", nullptr, Test::Never, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.match) + " " + c.type + " " + c.value);
    // targetSet is kept for every kind, Never included.
    CompiledRule rule = compileRule(make(c.match, c.type, c.value, c.country));
    EXPECT_EQ(rule.test, c.test);
    EXPECT_EQ(rule.value, c.compiledValue);
    EXPECT_EQ(rule.targetSet, "T");
  }
}
