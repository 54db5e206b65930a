/*
 * Tests saving, backup rotation, secret masking and adoption of the shared document, each in a
 * fresh temporary working directory so that relative names like tandrel.conf resolve there. The
 * fixture builds a ZorbelConfiguration on a manual clock, so every backup name can be predicted
 * from kStartUs plus the advances a test makes. Standard output is captured around each save
 * because performSave prints the masked document and both dumps. Logged warnings and INFO lines
 * are read back through configtest helpers and compared whole. Backups are found by their tandrel_
 * prefix and checked by content and mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "config/config_json.h"
#include "config_test_util.h"
#include "config/configuration.h"
#include "test_support.h"

using nlohmann::json;
using testsupport::readFile;
using testsupport::ScopedCwd;
using testsupport::TempDir;

namespace {

// Starting clock value in microseconds. The first backup is named tandrel_ followed by exactly
// these digits, so tests can spell out the expected names.
constexpr uint64_t kStartUs = 1700000000000000ULL;

// Returns only the permission bits, or 0 when stat fails, so a missing file never compares equal
// to 0600.
unsigned fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == -1) return 0;
  return st.st_mode & 0777;
}

// Collects every name starting with tandrel_, including tandrel_old.conf, and sorts them. Names
// with the same number of digits then sort by value, which lets callers index them oldest first.
std::vector<std::string> backups() {
  std::vector<std::string> names;
  for (const std::string& n : testsupport::listDir(".")) {
    if (n.rfind("tandrel_", 0) == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Member order matters: dir_ exists before cwd_ moves into it, and clock_ exists before config_ is
// built on it. Destruction runs in reverse, so the working directory is left before the temporary
// directory goes away.
class ConfigurationStoreTest : public testing::Test {
 protected:
  // Runs f with standard output captured and returns what it printed.
  template <typename F>
  std::string captured(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  ManualClock clock_{kStartUs};
  ZorbelConfiguration config_{clock_};
};

TEST_F(ConfigurationStoreTest, FirstSaveWritesSortedIndentedUtf8Text) {
  config_.jconfig =
      json::parse(R"({"b": 1, "a": {"z": "\u00e9t\u00e9", "y": [1, true]}, "A": null})");
  bool ok = false;
  captured([&] { ok = config_.performSave(); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(readFile("tandrel.conf"),
            "{\n"
            "  \"A\": null,\n"
            "  \"a\": {\n"
            "    \"y\": [\n"
            "      1,\n"
            "      true\n"
            "    ],\n"
            "    \"z\": \"\xc3\xa9t\xc3\xa9\"\n"
            "  },\n"
            "  \"b\": 1\n"
            "}\n");
  // The file is 0600 even though nothing existed before, because writeTempFile creates and fchmods
  // the temporary file before it is renamed over tandrel.conf.
  EXPECT_EQ(fileMode("tandrel.conf"), 0600u);
  // Nothing to keep on the first save: the warning, and no backup.
  EXPECT_EQ(configtest::warnings(),
            (std::vector<std::string>{"ZorbelConfiguration::performSave Failed to rename "
                                      "tandrel.conf to tandrel_1700000000000000.conf"}));
  EXPECT_EQ(configtest::logLines("INFO"),
            (std::vector<std::string>{
                "ZorbelConfiguration::performSave Configuration file tandrel.conf save"}));
  EXPECT_TRUE(backups().empty());
  // The rename consumed the temporary file, so none may remain.
  EXPECT_FALSE(testsupport::fileExists("tandrel.conf.tmp"));
}

// Clock trace: save 1 runs at ...000 and links the old file as tandrel_...000. The 5 µs advance
// gives ...005 for save 2. Save 3 reads ...005 again, which is not above lastBackupUs_, so
// performSave uses ...006.
TEST_F(ConfigurationStoreTest, EverySaveKeepsThePreviousFileUnderAnIncreasingNumber) {
  testsupport::writeFile("tandrel.conf", "{\"version\": 0}\n");
  // The pre-existing file is world-readable. Its backup must still end up 0600 because performSave
  // chmods the new link, and a hard link shares its mode with the file it names.
  chmod("tandrel.conf", 0644);
  std::vector<std::string> written;
  for (int version = 1; version <= 3; ++version) {
    config_.jconfig = json{{"version", version}};
    bool ok = false;
    captured([&] { ok = config_.performSave(); });
    ASSERT_TRUE(ok);
    written.push_back(readFile("tandrel.conf"));
    if (version == 1) clock_.advanceUs(5);  // the third save runs in the same microsecond
  }
  EXPECT_EQ(backups(), (std::vector<std::string>{"tandrel_1700000000000000.conf",
                                                 "tandrel_1700000000000005.conf",
                                                 "tandrel_1700000000000006.conf"}));
  // The oldest backup holds the hand-written text byte for byte, which shows it is a link to the
  // old file rather than a fresh serialisation.
  EXPECT_EQ(readFile("tandrel_1700000000000000.conf"), "{\"version\": 0}\n");
  EXPECT_EQ(readFile("tandrel_1700000000000005.conf"), written[0]);
  EXPECT_EQ(readFile("tandrel_1700000000000006.conf"), written[1]);
  EXPECT_EQ(readFile("tandrel.conf"), "{\n  \"version\": 3\n}\n");
  for (const std::string& name : backups()) EXPECT_EQ(fileMode(name), 0600u) << name;
  EXPECT_EQ(fileMode("tandrel.conf"), 0600u);
  // No warnings appear because tandrel.conf existed before every one of the three saves.
  EXPECT_TRUE(configtest::warnings().empty());
}

// A directory named tandrel.conf.tmp makes open fail, so writeTempFile returns false before any
// rename is tried.
TEST_F(ConfigurationStoreTest, FailedSaveLeavesTheOldFileInPlace) {
  const std::string old = "{\"version\": 0}\n";
  testsupport::writeFile("tandrel.conf", old);
  // The temporary file cannot be created where a directory has its name.
  ASSERT_EQ(mkdir("tandrel.conf.tmp", 0700), 0);
  config_.jconfig = json{{"version", 1}};
  bool ok = true;
  captured([&] { ok = config_.performSave(); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(readFile("tandrel.conf"), old);
  // Only the save failure is logged. The backup link did succeed, since tandrel.conf exists, but
  // performSave unlinked it again after the write failed.
  EXPECT_EQ(
      configtest::warnings(),
      (std::vector<std::string>{
          "ZorbelConfiguration::performSave Configuration file tandrel.conf failed to save"}));
  EXPECT_TRUE(configtest::logLines("INFO").empty());
  // The document stays as edited in memory; undoing it is the caller's call.
  EXPECT_EQ(config_.jconfig["version"], 1);
  // Nothing changed on disk, so no backup is left for this attempt.
  EXPECT_TRUE(backups().empty());
  // The second attempt asks for a reason: the strerror text of the errno saved right after
  // writeTempFile is appended after "not saved: ".
  std::string reason;
  captured([&] { ok = config_.performSave(&reason); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "Configuration file tandrel.conf not saved: Is a directory");
}

// Each case saves c.saves times with config.backups set in base, and pruneBackups leaves the
// newest kept files. Example "three": six saves create backups holding versions 0 to 5, and
// pruning keeps 3, 4 and 5, which is c.saves - kept + k. Negative values fall back to the default
// through backupsToKeep, and a string makes getBaseInt throw, which is caught there. With 0, no
// link is made at all.
TEST_F(ConfigurationStoreTest, OnlyTheNewestBackupsStay) {
  struct Case {
    const char* name;
    const char* setting;  // "config.backups" as JSON text; null: absent
    int saves;
    size_t kept;
  } cases[] = {
      {"default", nullptr, 25, 20},
      {"three", "3", 6, 3},
      {"none", "0", 4, 0},
      {"negative counts as the default", "-1", 22, 20},
      {"wrong type counts as the default", "\"5\"", 22, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and configuration but shares the fixture clock, which only
    // moves forward.
    TempDir dir;
    ScopedCwd cwd(dir.path());
    ZorbelConfiguration config{clock_};
    // Someone else's file with a similar name is never touched.
    testsupport::writeFile("tandrel_old.conf", "keep");
    testsupport::writeFile("tandrel.conf", "{\"version\": 0}\n");
    for (int version = 1; version <= c.saves; ++version) {
      config.jconfig = json{{"version", version}};
      // The setting is written into the document being saved, so backupsToKeep reads it during
      // that same save.
      if (c.setting != nullptr) config.jconfig["base"]["config.backups"] = json::parse(c.setting);
      // One microsecond per save gives every backup a distinct, increasing number.
      clock_.advanceUs(1);
      bool ok = false;
      captured([&] { ok = config.performSave(); });
      ASSERT_TRUE(ok);
    }
    std::vector<std::string> names = backups();
    // tandrel_old.conf fails parseBackupName because "old" is not digits, so pruning never counts
    // it. It is dropped here and checked separately below.
    names.erase(std::remove(names.begin(), names.end(), "tandrel_old.conf"), names.end());
    ASSERT_EQ(names.size(), c.kept);
    // The survivors are the versions just before the last saves, in order.
    for (size_t k = 0; k < names.size(); ++k) {
      // Each backup holds the version that tandrel.conf had just before the save that created it.
      json saved = json::parse(readFile(names[k]));
      EXPECT_EQ(saved["version"], c.saves - static_cast<int>(c.kept) + static_cast<int>(k));
    }
    EXPECT_EQ(readFile("tandrel_old.conf"), "keep");
  }
}

// Shape checks: "tandrel_.conf" (13 characters) is not longer than prefix plus suffix (8 + 5), so
// it is rejected; so is "tandrel.conf". The 23-digit name fails the 20-digit limit before any
// overflow test runs.
TEST(BackupName, OnlyDigitsBetweenPrefixAndSuffix) {
  struct Case {
    const char* name;
    bool ok;
    unsigned long long us;
  } cases[] = {
      {"tandrel_1700000000000000.conf", true, 1700000000000000ULL},
      {"tandrel_0.conf", true, 0},
      {"tandrel_.conf", false, 0},
      {"tandrel_12a.conf", false, 0},
      {"tandrel_12.conf.tmp", false, 0},
      {"tandrel.conf", false, 0},
      {"xtandrel_12.conf", false, 0},
      {"tandrel_99999999999999999999999.conf", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a nonzero value, so the expected 0 for tandrel_0.conf proves the value was
    // written.
    unsigned long long us = 7;
    EXPECT_EQ(parseBackupName(c.name, us), c.ok);
    if (c.ok) {
      EXPECT_EQ(us, c.us);
    }
  }
}

// The leftover is longer than the new document and has mode 0666. O_TRUNC drops the tail and
// fchmod restores 0600, because open's mode argument applies only when it creates the file.
TEST_F(ConfigurationStoreTest, LeftoverTemporaryFileIsReplacedWithPrivateMode) {
  testsupport::writeFile("tandrel.conf.tmp",
                         "half written garbage that is longer than the document");
  chmod("tandrel.conf.tmp", 0666);
  config_.jconfig = json{{"v", 1}};
  captured([&] { EXPECT_TRUE(config_.performSave()); });
  EXPECT_EQ(readFile("tandrel.conf"), "{\n  \"v\": 1\n}\n");
  EXPECT_EQ(fileMode("tandrel.conf"), 0600u);
}

TEST_F(ConfigurationStoreTest, DefaultConfigurationRoundTrips) {
  bool ok = false;
  // createDefaultConfiguration fills base, cdr and lookup, adds four empty lists and then saves;
  // no eli section is created, which makes seven top-level keys.
  captured([&] { ok = config_.createDefaultConfiguration(); });
  ASSERT_TRUE(ok);
  json saved = json::parse(readFile("tandrel.conf"));
  EXPECT_EQ(saved["base"], (json{{"_product", "Tandrel"},
                                 {"auth.client_id", ""},
                                 {"auth.client_secret", ""},
                                 {"dlr.default_system_id", ""},
                                 {"dlr.disable_msgid_tracking", false},
                                 {"ipwhitelistonly", false},
                                 {"default_binding_enabled", false},
                                 {"smpp.max_connections_per_ip", 250},
                                 {"smpp.port", 2775}}));
  EXPECT_EQ(saved["cdr"], (json{{"mode", "none"},
                                {"directory", "cdrs/"},
                                {"batch_size", 1000},
                                {"batch_flush_interval", 30},
                                {"cleanup_interval", 24}}));
  EXPECT_EQ(saved["lookup"], (json{{"enabled", false},
                                   {"url", ""},
                                   {"auth_header", ""},
                                   {"auth_username", ""},
                                   {"auth_password", ""},
                                   {"max_queue_size", 1000},
                                   {"worker_count", 16},
                                   {"use_msisdn_cache", true},
                                   {"cache_period", 60}}));
  for (const char* list : {"esme", "targetsets", "routes-mo", "routes-mt"})
    EXPECT_EQ(saved[list], json::array()) << list;
  EXPECT_FALSE(saved.contains("eli"));
  EXPECT_EQ(saved.size(), 7u);

  // The next start loads it: empty tables, readers' defaults where absent.
  ZorbelConfiguration next(clock_);
  bool missing = true;
  captured([&] { ok = next.performLoad(missing); });
  EXPECT_TRUE(ok);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(next.confESME.empty());
  EXPECT_EQ(next.getBaseString("log.level", "INFO"), "INFO");
  EXPECT_EQ(next.getBaseInt("smpp.max_connections_per_ip", 20), 250);
}

TEST_F(ConfigurationStoreTest, DumpsFollowTheirLayout) {
  // With empty tables, each dump is just its two header lines.
  config_.jconfig = json::object();
  EXPECT_EQ(config_.esmeDumpText(),
            "Dumping configuration (Tandrel mode):\n[Tandrel] Dumping confESME:\n");
  EXPECT_EQ(config_.targetSetDumpText(),
            "Dumping configuration (Tandrel mode):\n[Tandrel] Dumping confSharedTargetSets:\n");

  ESMEEntry plain;
  plain.systemId = "a";
  plain.sharedTargetSetId = "S";
  plain.password = "secret";
  ESMEEntry hashed;
  hashed.systemId = "b";
  hashed.sharedTargetSetId = "S";
  hashed.passwordHash = "$2b$10$abcdefghijklmnopqrstuv";
  hashed.tpsLimit = 7;
  hashed.bindingEnabled = false;
  hashed.inboundNumbers = {"100", "200"};
  // Although b is given first, the dump lists a before b. Password prints as [DEFINED] or
  // [UNDEFINED] by presence, and the hash is masked only when it is set. Unset fields show the
  // record defaults TPS 65535, binding true and submits true.
  config_.confESME = {{"b", hashed}, {"a", plain}};
  EXPECT_EQ(
      config_.esmeDumpText(),
      "Dumping configuration (Tandrel mode):\n[Tandrel] Dumping confESME:\n"
      "System ID: a\nPassword: [DEFINED]\nPassword (hash): \nShared Target Set ID: S\n"
      "TPS Limit: 65535\nBinding Enabled: true\nSubmits Enabled: true\nInbound MO: \n"
      "---------------------------------\n"
      "System ID: b\nPassword: [UNDEFINED]\nPassword (hash): ********\nShared Target Set ID: S\n"
      "TPS Limit: 7\nBinding Enabled: false\nSubmits Enabled: true\nInbound MO: 100 200 \n"
      "---------------------------------\n");

  TargetEntry t;
  t.name = "smsc1";
  t.host = "10.0.0.1";
  t.bindQty = 2;
  t.systemId = "sys";
  t.password = "pw";
  t.systemType = "T";
  t.weight = 3;
  t.useTxRx = true;
  // The set is built in the order id, name, submitsEnabled, targets. The target password is masked
  // in the dump, and the port and TPS limit show their defaults 2775 and 32000 because the test
  // sets neither.
  SharedTargetSet set{"S", "Set S", true, {t}};
  config_.confSharedTargetSets = {{"S", set}};
  EXPECT_EQ(
      config_.targetSetDumpText(),
      "Dumping configuration (Tandrel mode):\n[Tandrel] Dumping confSharedTargetSets:\n"
      "Shared Target Set ID: S\nName: Set S\nSubmits Enabled: true\n"
      "  Target:\n    Name: smsc1\n    Host: 10.0.0.1\n    Port: 2775\n    Bind Quantity: 2\n"
      "    System ID: sys\n    Password: ********\n    System Type: T\n    Weight: 3\n"
      "    Admin Down: false\n    Use TxRx: true\n    Use Rx Only: false\n    TPS Limit: 32000\n"
      "---------------------------------\n");
}

TEST_F(ConfigurationStoreTest, SecretsNeverReachStandardOutput) {
  // One value for each field that masking covers, from ESME, target, base, lookup, eli and cdr.
  // Nothing printed during the load or the save may contain any of them, while the non-secret
  // auth_username prints as is.
  const std::vector<std::string> secrets = {"esmePlainPw",
                                            "$2b$10$esmeHashSecretValue",
                                            "tgtPw1",
                                            "clientSecret",
                                            "Bearer lookupToken",
                                            "lookupPw",
                                            "eliHeader",
                                            "eliPw",
                                            "Basic cdrSecret"};
  json target{{"name", "t"},
              {"host", "h"},
              {"bindqty", 1},
              {"systemid", "s"},
              {"password", secrets[2]},
              {"systemtype", ""},
              {"weight", 1},
              {"admindown", false}};
  json doc{
      {"base", {{"auth.client_id", "admin"}, {"auth.client_secret", secrets[3]}}},
      {"lookup",
       {{"auth_header", secrets[4]}, {"auth_password", secrets[5]}, {"auth_username", "user"}}},
      {"eli", {{"auth_header", secrets[6]}, {"auth_password", secrets[7]}}},
      {"cdr", {{"http_auth_header", secrets[8]}}},
      {"targetsets",
       {{{"id", "S"}, {"name", "n"}, {"submits_enabled", true}, {"targets", {target}}}}},
      {"esme",
       {{{"systemid", "e"},
         {"sharedtargetsetid", "S"},
         {"password", secrets[0]},
         {"password_hash", secrets[1]}}}}};
  const std::string stored = doc.dump();
  testsupport::writeFile("tandrel.conf", stored);

  bool ok = false, missing = false;
  std::string out = captured([&] { ok = config_.performLoad(missing); });
  ASSERT_TRUE(ok);
  out += captured([&] { ok = config_.performSave(); });
  ASSERT_TRUE(ok);
  for (const std::string& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << s;
  EXPECT_NE(out.find("\"auth.client_secret\": \"********\""), std::string::npos);
  EXPECT_NE(out.find("\"auth_username\": \"user\""), std::string::npos);
  EXPECT_NE(out.find("Password: [DEFINED]\nPassword (hash): ********\n"), std::string::npos);
  // The target password must not reach the application log either.
  EXPECT_EQ(std::string::npos, readFile("application.log").find(secrets[2]));

  // The document and the file keep the real values.
  EXPECT_EQ(json::parse(readFile("tandrel.conf")), json::parse(stored));
  // The live ESME record keeps the plain password; only the printed copies are masked.
  EXPECT_EQ(config_.findESME("e")->password, secrets[0]);
}

// Floats truncate toward zero (3.99 gives 3, -3.99 gives -3), booleans become 1 or 0, out-of-range
// floats clamp to the int64 limits, and an unsigned value above the int32 range passes through.
// Strings, null, arrays and objects throw type_error.
TEST(ConfigJsonTest, IntegerConversions) {
  struct Case {
    const char* name;
    json value;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"integer", 42, 42},
      {"negative", -7, -7},
      {"float down", 3.99, 3},
      {"negative float", -3.99, -3},
      {"true", true, 1},
      {"false", false, 0},
      {"huge float", 1e30, INT64_MAX},
      {"huge negative", -1e30, INT64_MIN},
      {"unsigned", json(uint64_t{4000000000}), 4000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonInteger(c.value), c.expected);
  }
  for (const json& bad : {json("1"), json(nullptr), json::array(), json::object()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(jsonInteger(bad), json::type_error);
  }
}

// Secret keys are masked at any depth and whatever their type, including the number 5 and null. An
// empty string stays empty, so an unset secret still shows as unset. "passwords" shows that keys
// are matched exactly, not by prefix.
TEST(ConfigJsonTest, MaskingCoversEverySecretAtAnyDepthAndKeepsEmptyOnes) {
  json doc{
      {"password", "x"},
      {"password_hash", ""},
      {"nested",
       {{"list", {{{"auth_header", "h"}, {"auth_password", 5}, {"http_auth_header", nullptr}}}}}},
      {"base", {{"auth.client_secret", "s"}, {"auth.client_id", "id"}}},
      {"passwords", "not a secret name"}};
  json masked = maskSecrets(doc);
  EXPECT_EQ(masked, (json{{"password", kSecretMask},
                          {"password_hash", ""},
                          {"nested",
                           {{"list",
                             {{{"auth_header", kSecretMask},
                               {"auth_password", kSecretMask},
                               {"http_auth_header", kSecretMask}}}}}},
                          {"base", {{"auth.client_secret", kSecretMask}, {"auth.client_id", "id"}}},
                          {"passwords", "not a secret name"}}));
  EXPECT_EQ(doc["password"], "x");  // the original is untouched
}

// Both systemtype (13 > 12) and password (9 > 8) are too long, but password is reported first.
// Once password is at its limit of 8, systemtype is named with limit 12. A default target reports
// nothing.
TEST(ConfigRecordsTest, TargetFieldLimitsNameTheFirstOffendingField) {
  TargetEntry t;
  size_t limit = 0;
  EXPECT_EQ(targetFieldTooLong(t, &limit), nullptr);
  t.systemType = std::string(13, 'x');
  t.password = std::string(9, 'p');
  EXPECT_STREQ(targetFieldTooLong(t, &limit), "password");
  EXPECT_EQ(limit, 8u);
  t.password = std::string(8, 'p');
  EXPECT_STREQ(targetFieldTooLong(t, &limit), "systemtype");
  EXPECT_EQ(limit, 12u);
}

// Records turned into JSON and read back must produce identical JSON, and non-default values such
// as tpsLimit 9 and the ndc rule's country must survive the trip.
TEST(ConfigRecordsTest, JsonViewsReadBackToTheSameRecords) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ZorbelConfiguration config;
  TargetEntry t;
  t.name = "t";
  t.host = "h";
  t.port = 1;
  t.bindQty = 2;
  t.systemId = "s";
  t.password = "p";
  t.systemType = "st";
  t.weight = 4;
  t.adminDown = true;
  t.useRxOnly = true;
  t.tpsLimit = 9;
  SharedTargetSet set{"S", "name", true, {t}};
  bool invalid = false;
  SharedTargetSet back;
  // readTargetSet prints targets, so output is captured here only to keep the test quiet.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(config.readTargetSet(invalid, back, targetSetToJson(set), false));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(invalid);
  EXPECT_EQ(targetSetToJson(back), targetSetToJson(set));
  EXPECT_EQ(back.targets.at(0).tpsLimit, 9u);

  ESMEEntry e;
  e.systemId = "e";
  e.sharedTargetSetId = "S";
  e.tpsLimit = 3;
  e.inboundNumbers = {"1"};
  e.passwordHash = "h";
  e.allowedIPs = {"10.0.0.1"};
  e.mtRules.push_back(MTRouteRule::fromJson(json{
      {"criteria", {{"match", "destination"}, {"type", "ndc"}, {"value", "77"}, {"country", "44"}}},
      {"targetset", "S"}}));
  ESMEEntry eback;
  ASSERT_TRUE(config.readESME(invalid, eback, esmeToJson(e)));
  EXPECT_FALSE(invalid);
  EXPECT_EQ(esmeToJson(eback), esmeToJson(e));
  ASSERT_EQ(eback.mtRules.size(), 1u);
  EXPECT_TRUE(eback.mtRules[0].hasCountry);
  EXPECT_EQ(eback.mtRules[0].country, "44");
  EXPECT_EQ(eback.mtRules[0].type, "ndc");
  // A rule whose match is a number rather than a string is still built, but it is marked unusable.
  EXPECT_FALSE(
      MTRouteRule::fromJson(
          json{{"criteria", {{"match", 1}, {"type", "exact"}, {"value", "1"}}}, {"targetset", "S"}})
          .usable);
}

}  // namespace

namespace {

// The part of the configuration several instances share: everything but
// "base". Adopting another instance's keeps this one's base, fills the
// live tables and saves the file; one that does not load changes nothing.
TEST_F(ConfigurationStoreTest, SharedPartIsAdoptedWithOwnBaseKept) {
  // Instance a's document. parseConfig(true) fills the live tables, so e1 exists before the
  // adoption.
  config_.jconfig = json::parse(R"({"base": {"smpp.port": 2775, "cluster.instance_id": "a"},
    "esme": [{"systemid": "e1", "password": "pw", "sharedtargetsetid": "ts1"}], "targetsets": []})");
  captured([&] { ASSERT_TRUE(config_.parseConfig(true, config_.jconfig)); });
  const json shared = json::parse(config_.sharedDocument());
  EXPECT_FALSE(shared.contains("base"));
  EXPECT_EQ(shared["esme"][0]["systemid"], "e1");

  // Another instance's text with a different base and ESME. adoptShared drops that base,
  // substitutes this one's, validates, loads, and only then saves.
  const std::string other = R"({"base": {"smpp.port": 9999, "cluster.instance_id": "b"},
    "esme": [{"systemid": "e2", "password": "pw2", "sharedtargetsetid": "ts1", "tpslimit": 7}],
    "targetsets": []})";
  // A successful adoption calls touchGeneration, so the generation must grow.
  const uint64_t generation = config_.configGeneration.load();
  bool adopted = false;
  captured([&] { adopted = config_.adoptShared(other); });
  ASSERT_TRUE(adopted);
  EXPECT_GT(config_.configGeneration.load(), generation);
  EXPECT_EQ(config_.jconfig["base"]["smpp.port"], 2775);
  EXPECT_EQ(config_.jconfig["base"]["cluster.instance_id"], "a");
  {
    // Lookups are made under configLock, the same lock adoptShared holds while it replaces the
    // tables.
    std::lock_guard<std::mutex> lock(config_.configLock);
    EXPECT_EQ(config_.findESME("e1"), nullptr);
    ASSERT_NE(config_.findESME("e2"), nullptr);
    EXPECT_EQ(config_.findESME("e2")->tpsLimit, 7);
  }
  const json saved = json::parse(readFile("tandrel.conf"));
  EXPECT_EQ(saved["esme"][0]["systemid"], "e2");
  EXPECT_EQ(saved["base"]["cluster.instance_id"], "a");

  // Not JSON, not an object, a record that does not load: nothing changes.
  for (const char* bad : {"{", "[1]", R"({"esme": [{"systemid": "e3", "tpslimit": "x"}]})"}) {
    // "{" fails to parse and "[1]" is not an object, so both return before the lock is taken. The
    // third record does not load, so restoreState puts back the earlier tables and document.
    captured([&] { EXPECT_FALSE(config_.adoptShared(bad)) << bad; });
    std::lock_guard<std::mutex> lock(config_.configLock);
    EXPECT_NE(config_.findESME("e2"), nullptr) << bad;
    EXPECT_EQ(config_.findESME("e3"), nullptr) << bad;
  }
  // The file still holds e2, so no failed adoption reached a successful save.
  EXPECT_EQ(json::parse(readFile("tandrel.conf"))["esme"][0]["systemid"], "e2");
}

}  // namespace
