// Saving the configuration document and building the default one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/config_json.h"
#include "config/configuration.h"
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

// Makes the rename itself durable. A failure here leaves the new file in
// place and readable, so it is not reported as a failed save.
void syncWorkingDirectory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

// Writes text to tempName with mode 0600 (the file holds passwords) and syncs
// it. On failure nothing is left behind under that name.
bool ZorbelConfiguration::writeTempFile(const std::string& text, const char* tempName) {
  int fd = open(tempName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1) return false;
  // A leftover temporary file keeps its old mode through O_TRUNC.
  bool ok = fchmod(fd, 0600) != -1 && writeAll(fd, text) && fsync(fd) != -1;
  if (close(fd) == -1) ok = false;
  if (!ok) unlink(tempName);
  return ok;
}

bool ZorbelConfiguration::performSave() {
  uint64_t us = clock_.nowUs();
  if (us <= lastBackupUs_) us = lastBackupUs_ + 1;
  lastBackupUs_ = us;
  char backup[64];
  snprintf(backup, sizeof backup, "tandrel_%llu.conf", static_cast<unsigned long long>(us));

  // The previous version is kept by a second name for the same file; the
  // current name keeps pointing at it until the new text replaces it.
  if (link(kConfigFile, backup) == -1) {
    logApplication(WARNING, this, componentName_, "performSave", "Failed to rename %s to %s",
                   kConfigFile, backup);
  } else if (chmod(backup, 0600) == -1) {
    logApplication(WARNING, this, componentName_, "performSave", "Failed to restrict mode of %s",
                   backup);
  }

  std::string text = serialiseConfig(jconfig);
  std::string shown = serialiseConfig(maskSecrets(jconfig));
  fwrite(shown.data(), 1, shown.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
  dumpESMEs();
  dumpTargetSets();

  if (!writeTempFile(text, kTempFile)) {
    logApplication(WARNING, this, componentName_, "performSave",
                   "Configuration file %s failed to save", kConfigFile);
    return false;
  }
  if (rename(kTempFile, kConfigFile) == -1) {
    unlink(kTempFile);
    logApplication(WARNING, this, componentName_, "performSave",
                   "Configuration file %s failed to save", kConfigFile);
    return false;
  }
  syncWorkingDirectory();
  logApplication(INFO, this, componentName_, "performSave", "Configuration file %s save",
                 kConfigFile);
  return true;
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
