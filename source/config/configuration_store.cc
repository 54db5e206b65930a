// Saving the configuration document and building the default one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_json.h"
#include "config/configuration.h"
#include "runtime/file_sync.h"
#include "runtime/log.h"

using nlohmann::json;

namespace {

constexpr const char* kConfigFile = "tandrel.conf";
// Fixed name in the same directory, so the final rename stays on one file
// system; a leftover from a crash is simply overwritten.
constexpr const char* kTempFile = "tandrel.conf.tmp";

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Writes text to tempName with mode 0600 (the file holds passwords) and syncs
// it. On failure nothing is left behind under that name and errno tells why.
bool ZorbelConfiguration::writeTempFile(const std::string& text, const char* tempName) {
  int fd = open(tempName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1) return false;
  // A leftover temporary file keeps its old mode through O_TRUNC.
  bool ok = fchmod(fd, 0600) != -1 && writeAll(fd, text) && fsync(fd) != -1;
  int err = errno;
  if (close(fd) == -1 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tempName);
    errno = err;
  }
  return ok;
}

int ZorbelConfiguration::backupsToKeep() const {
  // A mistyped value must not stop a save, nor delete every backup.
  try {
    int64_t n = getBaseInt("config.backups", kDefaultBackups);
    if (n >= 0) return n > 1000000 ? 1000000 : static_cast<int>(n);
  } catch (const std::exception&) {
  }
  return kDefaultBackups;
}

// Removes the oldest "tandrel_<µs>.conf" files until keep are left. Names
// of any other shape are not touched.
void ZorbelConfiguration::pruneBackups(int keep) {
  DIR* dir = opendir(".");
  if (dir == nullptr) return;
  std::vector<std::pair<unsigned long long, std::string>> found;
  while (dirent* e = readdir(dir)) {
    unsigned long long us = 0;
    if (parseBackupName(e->d_name, us)) found.emplace_back(us, e->d_name);
  }
  closedir(dir);
  if (found.size() <= static_cast<size_t>(keep)) return;
  std::sort(found.begin(), found.end());
  size_t excess = found.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < excess; ++i) {
    if (unlink(found[i].second.c_str()) == -1) {
      logApplication(WARNING, this, componentName_, "performSave",
                     "Failed to remove old backup %s", found[i].second.c_str());
    }
  }
}

bool parseBackupName(const char* name, unsigned long long& us) {
  static constexpr std::string_view kPrefix = "tandrel_";
  static constexpr std::string_view kSuffix = ".conf";
  std::string_view n(name);
  if (n.size() <= kPrefix.size() + kSuffix.size() || n.substr(0, kPrefix.size()) != kPrefix ||
      n.substr(n.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view digits = n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size());
  if (digits.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (~0ULL - d) / 10) return false;
    v = v * 10 + d;
  }
  us = v;
  return true;
}

bool ZorbelConfiguration::performSave(std::string* reason) {
  uint64_t us = clock_.nowUs();
  if (us <= lastBackupUs_) us = lastBackupUs_ + 1;
  lastBackupUs_ = us;
  char backup[64];
  snprintf(backup, sizeof backup, "tandrel_%llu.conf", static_cast<unsigned long long>(us));

  // The previous version is kept by a second name for the same file; the
  // current name keeps pointing at it until the new text replaces it.
  const int keep = backupsToKeep();
  bool backedUp = false;
  if (keep > 0) {
    if (link(kConfigFile, backup) == -1) {
      logApplication(WARNING, this, componentName_, "performSave", "Failed to rename %s to %s",
                     kConfigFile, backup);
    } else {
      backedUp = true;
      if (chmod(backup, 0600) == -1) {
        logApplication(WARNING, this, componentName_, "performSave",
                       "Failed to restrict mode of %s", backup);
      }
    }
  }

  std::string text = serialiseConfig(jconfig);
  std::string shown = serialiseConfig(maskSecrets(jconfig));
  fwrite(shown.data(), 1, shown.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
  dumpESMEs();
  dumpTargetSets();

  bool written = writeTempFile(text, kTempFile);
  int err = errno;
  if (written && rename(kTempFile, kConfigFile) == -1) {
    err = errno;
    unlink(kTempFile);
    written = false;
  }
  if (!written) {
    // Nothing changed on disk: the backup would only duplicate the current
    // file, and repeated failures (a full disk) must not pile them up.
    if (backedUp) unlink(backup);
    logApplication(WARNING, this, componentName_, "performSave",
                   "Configuration file %s failed to save", kConfigFile);
    if (reason != nullptr) {
      *reason = std::string("Configuration file ") + kConfigFile + " not saved: " + strerror(err);
    }
    return false;
  }
  // Makes the rename itself durable; a failure here leaves the new file in
  // place and readable, so it is not reported as a failed save.
  syncDirectoryOf(kConfigFile);
  logApplication(INFO, this, componentName_, "performSave", "Configuration file %s save",
                 kConfigFile);
  pruneBackups(keep);
  return true;
}

std::string ZorbelConfiguration::sharedDocument() {
  std::lock_guard<std::mutex> lock(configLock);
  json shared = jconfig.is_object() ? jconfig : json::object();
  shared.erase("base");
  return shared.dump();
}

bool ZorbelConfiguration::adoptShared(const std::string& text) {
  json incoming = json::parse(text, nullptr, false);
  if (!incoming.is_object()) return false;
  std::lock_guard<std::mutex> lock(configLock);
  State before = captureState();
  json document = std::move(incoming);
  document.erase("base");
  if (jconfig.is_object() && jconfig.contains("base")) document["base"] = jconfig["base"];
  bool loaded = false;
  try {
    loaded = parseConfig(false, document);
    if (loaded) {
      clearLiveTables();
      jconfig = std::move(document);
      loaded = parseConfig(true, jconfig);
    }
  } catch (const std::exception& e) {
    logApplication(WARNING, this, componentName_, "adoptShared", "Exception %s",
                   jsonErrorText(e).c_str());
    loaded = false;
  }
  std::string reason;
  if (!loaded || !performSave(&reason)) {
    restoreState(std::move(before));
    return false;
  }
  snapshot_.store(nullptr, std::memory_order_release);
  touchGeneration();
  return true;
}

ZorbelConfiguration::State ZorbelConfiguration::captureState() const {
  return State{jconfig, confESME, esmeNumbers, numberToESME, globalMTRules, confSharedTargetSets};
}

void ZorbelConfiguration::restoreState(State&& state) {
  jconfig = std::move(state.document);
  confESME = std::move(state.esme);
  esmeNumbers = std::move(state.numbers);
  numberToESME = std::move(state.numberToESME);
  globalMTRules = std::move(state.globalRules);
  confSharedTargetSets = std::move(state.targetSets);
}

bool ZorbelConfiguration::createDefaultConfiguration() {
  if (!jconfig.is_object()) jconfig = json::object();
  json& base = jconfig["base"];
  if (!base.is_object()) base = json::object();
  base["_product"] = "Tandrel";
  base["auth.client_id"] = "";
  base["auth.client_secret"] = "";
  base["dlr.default_system_id"] = "";
  base["dlr.disable_msgid_tracking"] = false;
  base["ipwhitelistonly"] = false;
  base["default_binding_enabled"] = false;
  base["smpp.max_connections_per_ip"] = 250;
  base["smpp.port"] = 2775;

  json& cdr = jconfig["cdr"];
  if (!cdr.is_object()) cdr = json::object();
  cdr["mode"] = "none";
  cdr["directory"] = "cdrs/";
  cdr["batch_size"] = 1000;
  cdr["batch_flush_interval"] = 30;
  cdr["cleanup_interval"] = 24;

  json& lookup = jconfig["lookup"];
  if (!lookup.is_object()) lookup = json::object();
  lookup["enabled"] = false;
  lookup["url"] = "";
  lookup["auth_header"] = "";
  lookup["auth_username"] = "";
  lookup["auth_password"] = "";
  lookup["max_queue_size"] = 1000;
  lookup["worker_count"] = 16;
  lookup["use_msisdn_cache"] = true;
  lookup["cache_period"] = 60;

  jconfig["esme"] = json::array();
  jconfig["targetsets"] = json::array();
  jconfig["routes-mo"] = json::array();
  jconfig["routes-mt"] = json::array();
  return performSave();
}
