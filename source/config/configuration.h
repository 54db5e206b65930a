// The process configuration: the JSON document of "tandrel.conf" and the
// typed tables built from it. One instance per process; components receive it
// by reference.
//
// Locking: configLock guards jconfig and every table. The getters and lookups
// below take no lock themselves; callers hold configLock (start-up, which runs
// before other threads exist, is the exception). configGeneration is atomic
// and read without the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_records.h"
#include "config/config_snapshot.h"
#include "runtime/clock.h"

// True for a backup name "tandrel_<digits>.conf"; us receives the number.
bool parseBackupName(const char* name, unsigned long long& us);

class ZorbelConfiguration {
 public:
  explicit ZorbelConfiguration(Clock& clock = systemClock());
  ZorbelConfiguration(const ZorbelConfiguration&) = delete;
  ZorbelConfiguration& operator=(const ZorbelConfiguration&) = delete;

  // Reads "tandrel.conf" from the working directory, validates it and, when
  // nothing is wrong, builds the live tables. fileMissing is true only when
  // the file could not be opened. Takes configLock for the whole load.
  bool performLoad(bool& fileMissing);

  // Validates the document; with apply, also fills the live tables. Returns
  // true when nothing was found wrong. Type errors inside a record throw the
  // JSON library's exception (performLoad catches them).
  bool parseConfig(bool apply, const nlohmann::json& document);

  // Reads one target object. Sets invalid (never clears it) for a missing
  // required member, a field too long for its bind field, or, with
  // checkDuplicates, a name already used by a set read earlier in this parse.
  // Echoes the object (secrets masked) on standard output.
  void processTarget(bool& invalid, TargetEntry& target, const nlohmann::json& object,
                     bool checkDuplicates);

  // Per-record readers, shared by the loader and the REST handlers. Each logs
  // its own warnings and sets invalid; the bool result is false when the
  // record could not be built at all (a required member missing).
  bool readESME(bool& invalid, ESMEEntry& esme, const nlohmann::json& object);
  // How an ESME's webhook_url is judged beyond its form (set once at
  // start-up by the messaging side, which knows what a private address is):
  // empty when allowed, else why not. allowPrivate is the document's
  // "messaging.allow_private_callbacks".
  std::function<std::string(const std::string& url, bool allowPrivate)> webhookUrlCheck;
  // Why an ESME's webhook members cannot be taken (the loader's and the
  // REST handlers' one rule): the member at fault and the reason, both
  // empty when they can. delivery is the member as written.
  struct WebhookProblem {
    std::string member;
    std::string reason;
  };
  WebhookProblem webhookProblem(std::string_view delivery, const ESMEEntry& esme, bool allowPrivate) const;
  bool readTargetSet(bool& invalid, SharedTargetSet& set, const nlohmann::json& object,
                     bool checkDuplicates);
  // global selects the message wording for the top-level "routes-mt".
  bool readMTRule(bool& invalid, MTRouteRule& rule, const nlohmann::json& object, bool global);

  // Settings of "base" and of the "cdr", "lookup" and "eli" sections. Absent
  // section or member gives the default. Strings must be JSON strings and
  // integers JSON numbers or booleans (else the JSON type_error is thrown);
  // a boolean of another type counts as absent.
  std::string getBaseString(std::string_view key, const std::string& def) const;
  bool getBaseBool(std::string_view key, bool def) const;
  int64_t getBaseInt(std::string_view key, int64_t def) const;
  // The string elements of an array setting (e.g. "smpp.trusted_networks");
  // a member that is not an array gives the default.
  std::vector<std::string> getBaseStringList(std::string_view key,
                                             const std::vector<std::string>& def) const;
  std::string getSectionString(std::string_view section, std::string_view key,
                               const std::string& def) const;
  bool getSectionBool(std::string_view section, std::string_view key, bool def) const;
  int64_t getSectionInt(std::string_view section, std::string_view key, int64_t def) const;

  // Lookups for other components; nullptr when absent. Caller holds configLock
  // and must not keep the pointer past it.
  const ESMEEntry* findESME(const std::string& systemId) const;
  const SharedTargetSet* findTargetSet(const std::string& id) const;
  const std::string* systemIdForNumber(const std::string& number) const;
  const std::vector<std::string>* numbersOfESME(const std::string& systemId) const;
  const std::vector<MTRouteRule>& globalRules() const { return globalMTRules; }
  // The system_ids configured ESMEs bind with: every key, and for a key
  // "[address]id" also id. Caller holds configLock.
  std::vector<std::string> boundSystemIds() const;

  // Writes jconfig to "tandrel.conf" without ever leaving the directory
  // without a valid file: the text goes to a temporary file that is synced
  // and renamed over the old one, which is kept as "tandrel_<us>.conf".
  // Only the newest "config.backups" backups stay (default 20, 0 keeps
  // none). Echoes the document (masked) and the dumps. Returns false when
  // the new file could not be written; the old one is then untouched, no
  // backup is added, and reason (when given) says why.
  bool performSave(std::string* reason = nullptr);
  static constexpr int kDefaultBackups = 20;

  // The document and the live tables, copied before a change so that a
  // change that cannot be saved is put back (memory and file then agree).
  struct State {
    nlohmann::json document;
    std::map<std::string, ESMEEntry> esme;
    std::map<std::string, std::vector<std::string>> numbers;
    std::map<std::string, std::string> numberToESME;
    std::vector<MTRouteRule> globalRules;
    std::map<std::string, SharedTargetSet> targetSets;
  };
  // Several instances keep one configuration: every member of the document
  // but "base" (each instance's own listeners, files and identity) is
  // shared. sharedDocument is that part as JSON text (takes configLock);
  // adoptShared puts a shared part saved elsewhere in place of this one's,
  // keeping "base", and saves it to "tandrel.conf" (takes configLock).
  // False, with nothing changed, when it does not load or cannot be saved.
  std::string sharedDocument();
  bool adoptShared(const std::string& text);
  // Told of every change made on this instance (REST), after it was saved;
  // set once before other threads start. Caller of announceChange holds
  // configLock.
  void setChangeListener(std::function<void()> listener) { changeListener_ = std::move(listener); }
  void announceChange() const {
    if (changeListener_) changeListener_();
  }

  // Caller holds configLock for both.
  State captureState() const;
  void restoreState(State&& state);

  // Puts the members of the default document into jconfig and saves it.
  bool createDefaultConfiguration();

  void dumpESMEs() const;
  void dumpTargetSets() const;
  std::string esmeDumpText() const;
  std::string targetSetDumpText() const;

  // What the message path reads, as of the last change (see
  // config_snapshot.h). Any thread, without configLock: the lock is taken
  // only by the first call after a change, to take the new snapshot. Never
  // call it while holding configLock.
  std::shared_ptr<const ConfigSnapshot> snapshot();

  // Sets configGeneration to the wall clock in microseconds (a REST change),
  // always above the previous value: readers that cache what they looked up
  // refresh when the generation moves, so two changes within one clock tick
  // must still move it.
  void touchGeneration() {
    uint64_t previous = configGeneration.load();
    uint64_t next = 0;
    do {
      next = std::max(clock_.nowUs(), previous + 1);
    } while (!configGeneration.compare_exchange_weak(previous, next));
  }

 private:
  const char* const componentName_ = "ZorbelConfiguration";

 public:
  std::mutex configLock;
  nlohmann::json jconfig;

 private:
  // Parse-time only: system ids and target sets seen so far in this parse,
  // for the duplicate checks. Emptied at the start and end of every parse.
  std::map<std::string, ESMEEntry> scratchESME_;
  bool allowPrivateCallbacks_ = false;  // of the document being parsed

 public:
  std::map<std::string, ESMEEntry> confESME;
  std::map<std::string, std::vector<std::string>> esmeNumbers;
  std::map<std::string, std::string> numberToESME;
  std::vector<MTRouteRule> globalMTRules;

 private:
  std::map<std::string, SharedTargetSet> scratchTargetSets_;

 public:
  std::map<std::string, SharedTargetSet> confSharedTargetSets;
  std::atomic<uint64_t> configGeneration{0};

 private:
  // The last snapshot taken; null until the first call and after a load.
  std::atomic<std::shared_ptr<const ConfigSnapshot>> snapshot_;

 public:

 private:
  void clearLiveTables();
  void echoDocument() const;
  const nlohmann::json* sectionMember(std::string_view section, std::string_view key) const;
  bool writeTempFile(const std::string& text, const char* tempName);
  int backupsToKeep() const;
  void pruneBackups(int keep);

  Clock& clock_;
  std::function<void()> changeListener_;
  uint64_t lastBackupUs_ = 0;  // keeps backup names increasing within one process
};
