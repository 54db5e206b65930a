#include "cdr/cdr_manager.h"

#include "runtime/log.h"

void SMPPCDRManager::initialize(const std::string& directory) {
  std::lock_guard<std::mutex> guard(lock_);
  directory_ = directory;
  if (directory_.empty() || directory_.back() != '/') directory_ += '/';
}

void SMPPCDRManager::setMode(int mode) {
  std::lock_guard<std::mutex> guard(lock_);
  logApplication(INFO, this, name_, "setMode", "Setting CDR mode to %s", modeName(mode));
  mode_ = mode;
}

int SMPPCDRManager::mode() {
  std::lock_guard<std::mutex> guard(lock_);
  return mode_;
}

void SMPPCDRManager::shutdown() {
  logApplication(INFO, this, name_, "shutdown", "Shutting down CDR Manager");
}

int SMPPCDRManager::modeFromName(const std::string& name) {
  if (name == "correlate") return CDR_CORRELATE;
  if (name == "operation") return CDR_OPERATION;
  return CDR_NONE;
}

const char* SMPPCDRManager::modeName(int mode) {
  switch (mode) {
    case CDR_CORRELATE: return "CORRELATE";
    case CDR_OPERATION: return "OPERATION";
    default: return "NONE";
  }
}
