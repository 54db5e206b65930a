// The charging-record manager. Start-up hands it the "cdr" settings and the
// mode; shutdown stops it. Recording itself hooks in here as it is built.
#pragma once

#include <mutex>
#include <string>

enum CDRMode : int { CDR_NONE = 0, CDR_CORRELATE = 1, CDR_OPERATION = 2 };

class SMPPCDRManager {
 public:
  const char* const name_ = "SMPPCDRManager";

  // The directory gets a trailing "/" when it has none.
  void initialize(const std::string& directory);
  // Logs "Setting CDR mode to %s" and stores the mode, under the manager lock.
  void setMode(int mode);
  int mode();
  const std::string& directory() const { return directory_; }
  // Only called when the mode is not NONE.
  void shutdown();

  // "correlate" -> CORRELATE, "operation" -> OPERATION, anything else NONE.
  static int modeFromName(const std::string& name);
  static const char* modeName(int mode);

 private:
  std::mutex lock_;
  int mode_ = CDR_NONE;
  std::string directory_;
};
