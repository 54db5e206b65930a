// Every resource route through a real server: status, reason phrase, body,
// and what the change did to the tables, the document and the file.
#include "management/rest_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "management/http_response.h"
#include "rest_test_env.h"

namespace {

using nlohmann::json;
using resttest::Env;
using resttest::request;

// Marks a case whose body is not compared.
constexpr const char* kAny = "<any>";
// The fixed reply compared whole in cases with status 0, such as unknown paths, a trailing slash
// or invalid JSON.
const std::string kDefault(http::kDefaultReply);

// Looks up the ESME by systemid in the live document. A removed ESME yields the static null json,
// which the remove case checks with is_null.
const json& esmeObject(Env& env, const std::string& id) {
  for (const json& e : env.config.jconfig["esme"]) {
    if (e["systemid"] == id) return e;
  }
  static const json none;
  return none;
}

// Looks up a set by id in the live document and returns the static null json when it is gone.
const json& setObject(Env& env, const std::string& id) {
  for (const json& s : env.config.jconfig["targetsets"]) {
    if (s["id"] == id) return s;
  }
  static const json none;
  return none;
}

// A change was committed: generation moved to now, file saved with a backup.
void expectCommitted(Env& env) {
  // The test clock does not move during a request, so a committed change sets the generation to
  // exactly nowUs. The file parses back to the live document, and one backup exists from the
  // single save.
  EXPECT_EQ(env.config.configGeneration.load(), env.clock.nowUs());
  EXPECT_EQ(json::parse(env.file()), env.config.jconfig);
  EXPECT_EQ(env.backups(), 1u);
}

// Generation 0 and no backup mean nothing was saved; where a case needs it, the tables and
// document are checked separately.
void expectUnchanged(Env& env) {
  EXPECT_EQ(env.config.configGeneration.load(), 0u);
  EXPECT_EQ(env.backups(), 0u);
}

// A target body without bindqty, systemtype, weight or admindown, so the add cases see the
// defaults targetAdd fills in.
const std::string kTarget9 = R"({"name":"t9","host":"h9","systemid":"s9","password":"p9"})";

// request is the raw request text, and reason is the expected reason phrase, which carries the
// handler's message.
struct Case {
  const char* name;
  std::string request;
  int status;            // 0: the default reply is expected
  std::string reason;
  std::string body;      // kAny: not checked
  std::function<void(Env&)> check;
};

// Runs every case in the table against a fresh environment holding ESMEs e1 and "e 2", sets A and
// B, and target t1 in A.
TEST(RestRoutes, AnswerAndChangeTheConfiguration) {
  const Case cases[] = {
      // ---- reading ----
      {"list ESMEs", request("GET", "/esme"), 200, "OK", R"(["e1","e 2"])", expectUnchanged},
      {"lower-case get", request("get", "/esme"), 200, "OK", R"(["e1","e 2"])", nullptr},
      {"view ESME masks secrets", request("GET", "/esme/e1"), 200, "OK",
       R"({"inboundmo":["111"],"password":"********","sharedtargetsetid":"A","systemid":"e1"})", nullptr},
      {"view ESME with blank in id", request("GET", "/esme/e%202"), 200, "OK",
       R"({"sharedtargetsetid":"B","systemid":"e 2"})", nullptr},
      {"view unknown ESME", request("GET", "/esme/zz"), 400, "ESME not found zz", "null", nullptr},
      {"list target sets", request("GET", "/targetsets"), 200, "OK", R"(["A","B"])", nullptr},
      {"view target set", request("GET", "/targetsets/A"), 200, "Target set found A",
       R"({"id":"A","name":"Set A","submits_enabled":true,"target-names":["t1"]})", nullptr},
      {"view unknown target set", request("GET", "/targetsets/Z"), 400, "Target set not found Z", "null", nullptr},
      {"list targets", request("GET", "/targetsets/A/targets"), 200, "Target names listed A", R"(["t1"])", nullptr},
      {"list targets of empty set", request("GET", "/targetsets/B/targets"), 200, "Target names listed B", "[]",
       nullptr},
      {"list targets of unknown set", request("GET", "/targetsets/Z/targets"), 400,
       "Target set not found or has no targets Z", "null", nullptr},
      {"view target masks secrets", request("GET", "/targetsets/A/targets/t1"), 200, "Target found t1 (target set A)",
       R"({"admindown":false,"bindqty":1,"host":"127.0.0.1","name":"t1","password":"********","port":2775,)"
       R"("systemid":"sys","systemtype":"","weight":1})",
       nullptr},
      {"view unknown target", request("GET", "/targetsets/A/targets/zz"), 400, "Target not found zz (target set A)",
       "null", nullptr},
      {"trailing slash", request("GET", "/targetsets/"), 0, "", kAny, nullptr},
      {"unknown path with token", request("GET", "/nothing"), 0, "", kAny, nullptr},
      {"unknown path without token", request("GET", "/nothing", "", "", ""), 401, "Unauthorised", "{}", nullptr},
      {"expired-looking token", request("GET", "/esme", "", "", "wvqx"), 401, "Unauthorised", "{}", nullptr},
      {"lower-case scheme", "GET /esme HTTP/1.1\r\nauthorization: bearer wvq\r\n\r\n", 401, "Unauthorised", "{}",
       nullptr},
      {"header name in capitals", "GET /esme HTTP/1.1\r\nAUTHORIZATION: Bearer wvq\r\n\r\n", 200, "OK", kAny,
       nullptr},

      // ---- ESME changes ----
      {"add ESME", request("POST", "/esme", R"({"systemid":"e3","targetset":"A","tpslimit":70000,"inboundmo":["123",5]})"),
       200, "ESME added e3", "{}",
       [](Env& env) {
         expectCommitted(env);
         // 70000 does not fit in 16 bits: 70000 − 65536 = 4464.
         EXPECT_EQ(env.config.confESME.at("e3").tpsLimit, 4464);
         EXPECT_EQ(env.config.numberToESME.at("123"), "e3");
         // The non-string 5 is not indexed, yet the document keeps the list exactly as sent.
         EXPECT_EQ(env.config.numberToESME.count("5"), 0u);
         EXPECT_EQ(esmeObject(env, "e3"),
                   json::parse(R"({"systemid":"e3","sharedtargetsetid":"A","tpslimit":70000,"inboundmo":["123",5]})"));
       }},
      {"add ESME lower-case post", request("post", "/esme", R"({"systemid":"e3","targetset":"nowhere"})"), 200,
       "ESME added e3", "{}",
       [](Env& env) { EXPECT_EQ(env.config.confESME.at("e3").sharedTargetSetId, "nowhere"); }},
      {"add existing ESME", request("POST", "/esme", R"({"systemid":"e1","targetset":"B"})"), 400,
       "ESME already exists", "{}",
       [](Env& env) {
         expectUnchanged(env);
         // The refused add left the existing ESME's set untouched.
         EXPECT_EQ(env.config.confESME.at("e1").sharedTargetSetId, "A");
       }},
      {"add ESME delivering by webhook", request("POST", "/esme",
       R"({"systemid":"e4","targetset":"A","delivery":"webhook","webhook_url":"https://hooks.test/x","webhook_secret":"k"})"),
       200, "ESME added e4", "{}",
       [](Env& env) {
         expectCommitted(env);
         const ESMEEntry& e = env.config.confESME.at("e4");
         EXPECT_TRUE(e.deliveryWebhook);
         EXPECT_EQ(e.webhookUrl, "https://hooks.test/x");
         EXPECT_EQ(e.webhookSecret, "k");
       }},
      {"delivery by webhook without a URL", request("POST", "/esme", R"({"systemid":"e4","targetset":"A","delivery":"webhook"})"),
       400, "delivery by webhook needs a webhook_url", "{}", expectUnchanged},
      {"unknown delivery", request("PUT", "/esme/e1", R"({"delivery":"pigeon"})"), 400,
       "delivery must be \"smpp\" or \"webhook\"", "{}", expectUnchanged},
      {"webhook_url not http", request("PUT", "/esme/e1", R"({"webhook_url":"file:///etc/passwd"})"), 400,
       "webhook_url must be an http or https URL", "{}",
       [](Env& env) {
         expectUnchanged(env);
         // The refused URL never reached the table.
         EXPECT_EQ(env.config.confESME.at("e1").webhookUrl, "");
       }},
      {"webhook_url the check refuses", request("PUT", "/esme/e1", R"({"webhook_url":"http://10.0.0.1/x"})"), 400,
       "webhook_url refused: private", "{}", expectUnchanged},
      {"add ESME without systemid", request("POST", "/esme", R"({"targetset":"A"})"), 400, "Missing field: systemid",
       "{}", expectUnchanged},
      {"add ESME without targetset", request("POST", "/esme", R"({"systemid":"x"})"), 400, "Missing field: targetset",
       "{}", expectUnchanged},
      {"touch", request("POST", "/esme", R"({"touch":true})"), 400, "ESME touch", "{}",
       [](Env& env) {
         // The touch answers 400 yet saves and moves the generation, and no ESME is added.
         expectCommitted(env);
         EXPECT_EQ(env.config.confESME.size(), 2u);
       }},
      {"invalid JSON", request("POST", "/esme", R"({"systemid":)"), 0, "", kAny, expectUnchanged},
      {"wrong member type", request("POST", "/esme", R"({"systemid":5,"targetset":"A"})"), 400,
       "Field systemid must be a string", "{}", expectUnchanged},
      {"charset content type", request("PUT", "/esme/e1", R"({"targetset":"B"})", "application/json; charset=utf-8"),
       0, "", kAny,
       [](Env& env) {
         // A content type with a charset parameter gets the default reply, and the change is not
         // applied.
         expectUnchanged(env);
         EXPECT_EQ(env.config.confESME.at("e1").sharedTargetSetId, "A");
       }},
      {"JSON without token", request("POST", "/esme", R"({"systemid":"x","targetset":"A"})", "application/json", ""),
       401, "Unauthorised", "{}", expectUnchanged},
      {"modify ESME", request("PUT", "/esme/e1", R"({"targetset":"B","inboundmo":["222"],"tpslimit":7})"), 200,
       "ESME modified e1", "{}",
       [](Env& env) {
         expectCommitted(env);
         const ESMEEntry& e = env.config.confESME.at("e1");
         EXPECT_EQ(e.sharedTargetSetId, "B");
         EXPECT_EQ(e.tpsLimit, 7);
         // The old number 111 is no longer routed once inboundmo is replaced.
         EXPECT_EQ(env.config.numberToESME.count("111"), 0u);
         EXPECT_EQ(env.config.numberToESME.at("222"), "e1");
         EXPECT_EQ(esmeObject(env, "e1")["sharedtargetsetid"], "B");
       }},
      // A saved document always loads again: a value of the wrong type is
      // refused before anything changes.
      {"modify ESME with a wrong type", request("PUT", "/esme/e1", R"({"targetset":"B","tpslimit":"x"})"), 400,
       "Field tpslimit must be a number", "{}", expectUnchanged},
      {"modify ESME lower-case put", request("put", "/esme/e%202", R"({"binding_enabled":false})"), 200,
       "ESME modified e 2", "{}", [](Env& env) { EXPECT_FALSE(env.config.confESME.at("e 2").bindingEnabled); }},
      {"modify unknown ESME", request("PUT", "/esme/zz", R"({"targetset":"B"})"), 400, "ESME not found", "{}",
       expectUnchanged},
      {"remove ESME", request("DELETE", "/esme/e1"), 200, "ESME removed e1", "{}",
       [](Env& env) {
         expectCommitted(env);
         EXPECT_EQ(env.config.confESME.count("e1"), 0u);
         EXPECT_EQ(env.config.numberToESME.count("111"), 0u);
         // The document object is gone, so esmeObject falls back to null.
         EXPECT_TRUE(esmeObject(env, "e1").is_null());
       }},
      {"remove ESME lower-case", request("delete", "/esme/e%202"), 200, "ESME removed e 2", "{}", nullptr},
      {"remove unknown ESME", request("DELETE", "/esme/zz"), 400, "ESME not found zz", "{}", expectUnchanged},

      // ---- target set changes ----
      {"add target set drops targets",
       request("POST", "/targetsets", R"({"id":"C","name":"Set C","submits_enabled":true,"targets":[{"name":"x"}]})"),
       200, "Target set added C", "{}",
       [](Env& env) {
         expectCommitted(env);
         // Targets sent with the set are dropped from both the table and the document.
         EXPECT_TRUE(env.config.confSharedTargetSets.at("C").targets.empty());
         EXPECT_EQ(setObject(env, "C")["targets"], json::array());
       }},
      {"add existing target set", request("POST", "/targetsets", R"({"id":"A","name":"x","submits_enabled":true})"),
       400, "Target set already exists", "{}", expectUnchanged},
      {"add target set without id", request("POST", "/targetsets", R"({"name":"x"})"), 400, "Missing field: id", "{}",
       nullptr},
      {"add target set without name", request("POST", "/targetsets", R"({"id":"C"})"), 400, "Missing field: name",
       "{}", nullptr},
      {"add target set without switch", request("POST", "/targetsets", R"({"id":"C","name":"x"})"), 400,
       "Missing field: submits_enabled", "{}", nullptr},
      {"modify target set", request("PUT", "/targetsets/A", R"({"name":"New","submits_enabled":false,"extra":1})"),
       200, "Target set modified A", "{}",
       [](Env& env) {
         expectCommitted(env);
         EXPECT_EQ(env.config.confSharedTargetSets.at("A").name, "New");
         EXPECT_FALSE(env.config.confSharedTargetSets.at("A").submitsEnabled);
         // The unknown member is merged into the document, and the existing targets list stays as
         // it was.
         EXPECT_EQ(setObject(env, "A")["extra"], 1);
         EXPECT_EQ(setObject(env, "A")["targets"].size(), 1u);
       }},
      {"modify unknown target set", request("PUT", "/targetsets/Z", R"({"name":"x","submits_enabled":true})"), 400,
       "Target set does not exist Z", "{}", expectUnchanged},
      {"modify target set without name", request("PUT", "/targetsets/A", R"({"submits_enabled":true})"), 400,
       "Missing field: name", "{}", nullptr},
      {"modify target set without switch", request("PUT", "/targetsets/A", R"({"name":"x"})"), 400,
       "Missing field: submits_enabled", "{}", nullptr},
      {"remove target set", request("DELETE", "/targetsets/A"), 200, "Target set removed A", "{}",
       [](Env& env) {
         expectCommitted(env);
         EXPECT_EQ(env.config.confSharedTargetSets.count("A"), 0u);
         // Removing a set leaves any ESME that names it unchanged.
         EXPECT_EQ(env.config.confESME.at("e1").sharedTargetSetId, "A");
       }},
      {"remove unknown target set", request("DELETE", "/targetsets/Z"), 400, "Target set does not exist Z", "{}",
       expectUnchanged},

      // ---- target changes ----
      {"add target via set path", request("POST", "/targetsets/B", kTarget9), 200, "Target added B", "{}",
       [](Env& env) {
         expectCommitted(env);
         const TargetEntry& t = env.config.confSharedTargetSets.at("B").targets.at(0);
         EXPECT_EQ(t.name, "t9");
         // These values came from targetAdd's defaults, not from the body.
         EXPECT_EQ(t.bindQty, 1u);
         EXPECT_EQ(t.weight, 1u);
         EXPECT_EQ(t.systemType, "");
         EXPECT_FALSE(t.adminDown);
         // The stored object is the body followed by the defaults that were added.
         EXPECT_EQ(setObject(env, "B")["targets"][0],
                   json::parse(R"({"name":"t9","host":"h9","systemid":"s9","password":"p9","bindqty":1,)"
                               R"("systemtype":"","weight":1,"admindown":false})"));
       }},
      {"add target via targets path", request("POST", "/targetsets/B/targets", kTarget9), 200, "Target added B", "{}",
       [](Env& env) { EXPECT_EQ(env.config.confSharedTargetSets.at("B").targets.size(), 1u); }},
      {"add target lower-case post", request("post", "/targetsets/B/targets", kTarget9), 0, "", kAny,
       expectUnchanged},
      {"add target name used in another set", request("POST", "/targetsets/B", R"({"name":"t1","host":"h","systemid":"s","password":"p"})"),
       200, "Target added B", "{}", nullptr},
      {"add target name used in same set", request("POST", "/targetsets/A", R"({"name":"t1","host":"h","systemid":"s","password":"p"})"),
       400, "Target ID already exists A", "{}", expectUnchanged},
      {"add target to unknown set", request("POST", "/targetsets/Z", kTarget9), 400, "Target set not found Z", "{}",
       expectUnchanged},
      {"add target without name", request("POST", "/targetsets/A", R"({"host":"h","systemid":"s","password":"p"})"),
       400, "OK", "{}", expectUnchanged},
      {"add target with too long systemid",
       request("POST", "/targetsets/A", R"({"name":"t7","host":"h","systemid":"sixteen-chars-xx","password":"p"})"),
       400, "Field systemid too long (at most 15 characters)", "{}", expectUnchanged},
      {"modify target", request("PUT", "/targetsets/A/targets/t1", R"({"port":2776,"weight":3})"), 200,
       "Target modified t1", "{}",
       [](Env& env) {
         expectCommitted(env);
         const TargetEntry& t = env.config.confSharedTargetSets.at("A").targets.at(0);
         EXPECT_EQ(t.port, 2776u);
         EXPECT_EQ(t.weight, 3u);
         // The password comes from the stored object, since the body named only port and weight.
         EXPECT_EQ(t.password, "pw");
         EXPECT_EQ(setObject(env, "A")["targets"][0]["port"], 2776);
       }},
      {"modify target of unknown set", request("PUT", "/targetsets/Z/targets/t1", R"({"port":1})"), 400,
       "Target not found t1", "{}",
       [](Env& env) {
         expectUnchanged(env);
         // The failed lookup did not create the set in the table.
         EXPECT_EQ(env.config.confSharedTargetSets.count("Z"), 0u);
       }},
      {"modify target with too long password", request("PUT", "/targetsets/A/targets/t1", R"({"password":"ninechars"})"),
       400, "Field password too long (at most 8 characters)", "{}", expectUnchanged},
      {"modify target lower-case put", request("put", "/targetsets/A/targets/t1", R"({"port":1})"), 0, "", kAny,
       expectUnchanged},
      {"remove target", request("DELETE", "/targetsets/A/targets/t1"), 200, "Target removed successfully t1", "{}",
       [](Env& env) {
         expectCommitted(env);
         EXPECT_TRUE(env.config.confSharedTargetSets.at("A").targets.empty());
         // The document's list is emptied, not removed.
         EXPECT_EQ(setObject(env, "A")["targets"], json::array());
       }},
      {"remove target of unknown set", request("DELETE", "/targetsets/Z/targets/t1"), 400, "Target set not found Z",
       "{}", expectUnchanged},
      {"remove unknown target", request("DELETE", "/targetsets/A/targets/zz"), 400, "Target not found zz", "{}",
       expectUnchanged},

      // ---- audit switch and other methods ----
      {"audit on", request("POST", "/control", R"({"log.audit":true})"), 200, "OK", "{}",
       [](Env& env) { EXPECT_TRUE(env.audit.load()); }},
      {"audit unknown command", request("POST", "/control", R"({"other":true})"), 400, "Unknown command", "{}",
       [](Env& env) { EXPECT_FALSE(env.audit.load()); }},
      {"audit bad command", request("POST", "/control", R"({"log.audit":"true"})"), 400, "Bad command", "{}",
       [](Env& env) { EXPECT_FALSE(env.audit.load()); }},
      {"audit lower-case post", request("post", "/control", R"({"log.audit":true})"), 0, "", kAny,
       [](Env& env) { EXPECT_FALSE(env.audit.load()); }},
      {"other method with JSON", request("PATCH", "/esme/e1", R"({"targetset":"B"})"), 0, "", kAny, expectUnchanged},
      {"other method, other type", request("PATCH", "/esme/e1", "x", "text/plain", ""), 0, "", kAny, nullptr},
  };
  // For each case: build an Env, send the raw request, then compare either the whole default reply
  // or the status, reason, headers and body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    resttest::Reply reply = env.send(c.request);
    if (c.status == 0) {
      EXPECT_EQ(reply.raw, kDefault);
    } else {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.reason, c.reason);
      // Every answered reply, success or refusal, carries the JSON content type and the open CORS
      // header.
      EXPECT_NE(reply.head.find("\r\nContent-Type: application/json"), std::string::npos) << reply.head;
      EXPECT_NE(reply.head.find("\r\nAccess-Control-Allow-Origin: *"), std::string::npos) << reply.head;
      if (c.body != kAny) {
        EXPECT_EQ(reply.body, c.body);
      }
    }
    // check also runs for default-reply cases, so they can still assert that nothing changed.
    if (c.check) c.check(env);
  }
}

// Two saves in a row leave two backups. The clock is advanced between them so the saves get
// different times, and the file keeps secrets in clear because masking applies only to views.
TEST(RestRoutes, SavedFileKeepsSecretsAndEveryChangeLeavesABackup) {
  Env env;
  ASSERT_EQ(env.send(request("POST", "/targetsets/B", kTarget9)).status, 200);
  env.clock.advanceUs(10);
  ASSERT_EQ(env.send(request("DELETE", "/esme/e1")).status, 200);
  EXPECT_EQ(env.backups(), 2u);
  json saved = json::parse(env.file());
  // targetsets[1] is set B, and its new target's password p9 is saved unmasked.
  EXPECT_EQ(saved["targetsets"][1]["targets"][0]["password"], "p9");
  EXPECT_EQ(saved["esme"].size(), 1u);
  // The file is the document dumped with an indent of 2 plus a final newline.
  EXPECT_EQ(env.file(), saved.dump(2) + "\n");
  // The live document and the file agree.
  EXPECT_EQ(saved, env.config.jconfig);
}

TEST(RestRoutes, RemovingATargetMissingFromTheDocumentDoesNotSave) {
  Env env;
  {
    // Empties A's targets in the document only, under configLock as the handlers require, so t1
    // exists only in the table.
    std::lock_guard<std::mutex> lock(env.config.configLock);
    env.config.jconfig["targetsets"][0]["targets"] = json::array();
  }
  resttest::Reply reply = env.send(request("DELETE", "/targetsets/A/targets/t1"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.reason, "Target removed from confSharedTargetSets but not found in jconfig");
  EXPECT_TRUE(env.config.confSharedTargetSets.at("A").targets.empty());
  // The removal is kept without a save: the generation is unchanged and there is no backup.
  expectUnchanged(env);
}

// For each kind of change, a failed save must answer 500 and leave the file, document, tables and
// number index exactly as before.
TEST(RestRoutes, ChangesThatCannotBeSavedAnswer500AndAreUndone) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"add ESME", request("POST", "/esme", R"({"systemid":"e3","targetset":"A","inboundmo":["333"]})")},
      {"modify ESME", request("PUT", "/esme/e1", R"({"tpslimit":5,"inboundmo":["999"]})")},
      {"remove ESME", request("DELETE", "/esme/e1")},
      {"add target set", request("POST", "/targetsets", R"({"id":"C","name":"Set C","submits_enabled":true})")},
      {"modify target set", request("PUT", "/targetsets/A", R"({"name":"Renamed","submits_enabled":false})")},
      {"remove target set", request("DELETE", "/targetsets/A")},
      {"add target", request("POST", "/targetsets/B/targets", kTarget9)},
      {"modify target", request("PUT", "/targetsets/A/targets/t1", R"({"weight":9})")},
      {"remove target", request("DELETE", "/targetsets/A/targets/t1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const std::string file = env.file();
    const json document = env.config.jconfig;
    // The tables are compared through their text dumps.
    const std::string tables = env.config.esmeDumpText() + env.config.targetSetDumpText();
    const auto numbers = env.config.numberToESME;
    // The new text cannot be written where a directory has the temporary name.
    ASSERT_EQ(mkdir(env.dir.file("tandrel.conf.tmp").c_str(), 0700), 0);
    resttest::Reply reply = env.send(c.request);
    EXPECT_EQ(reply.status, 500);
    // The save's failure reason becomes the reason phrase.
    EXPECT_EQ(reply.reason, "Configuration file tandrel.conf not saved: Is a directory");
    // Read under configLock, as the handlers do.
    std::lock_guard<std::mutex> lock(env.config.configLock);
    EXPECT_EQ(env.config.jconfig, document);
    EXPECT_EQ(env.config.esmeDumpText() + env.config.targetSetDumpText(), tables);
    EXPECT_EQ(env.config.numberToESME, numbers);
    EXPECT_EQ(env.file(), file);
    expectUnchanged(env);
  }
}

// %0D%0A decodes to CR and LF inside the id. The reason phrase shows each of them as a blank, so
// no header line X-Injected appears.
TEST(RestRoutes, ReasonPhraseCannotCarryHeaders) {
  Env env;
  resttest::Reply reply = env.send(request("GET", "/esme/a%0D%0AX-Injected:%20yes"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.reason, "ESME not found a  X-Injected: yes");
  EXPECT_EQ(reply.head.find("\r\nX-Injected"), std::string::npos);
}

// %2F and %20 decode within one path segment, so the id "x/y z" stays whole through add, view and
// remove.
TEST(RestRoutes, IdsWithBlanksAndSlashesRoundTrip) {
  Env env;
  ASSERT_EQ(env.send(request("POST", "/targetsets", R"({"id":"x/y z","name":"n","submits_enabled":true})")).status,
            200);
  ASSERT_EQ(env.send(request("POST", "/targetsets/x%2Fy%20z/targets", kTarget9)).status, 200);
  resttest::Reply view = env.send(request("GET", "/targetsets/x%2Fy%20z/targets/t9"));
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.reason, "Target found t9 (target set x/y z)");
  EXPECT_EQ(env.send(request("DELETE", "/targetsets/x%2Fy%20z")).reason, "Target set removed x/y z");
}

}  // namespace
