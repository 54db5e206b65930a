// Human-readable dumps of the ESME and target set tables, printed after every
// load and save. Secrets never appear in clear.
#include <cstdio>

#include "config/config_json.h"
#include "config/configuration.h"

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// A non-empty secret prints as kSecretMask and an empty one as nothing, so the dump shows only
// whether a secret is set.
const char* maskedOrEmpty(const std::string& secret) { return secret.empty() ? "" : kSecretMask; }

constexpr const char* kSeparator = "---------------------------------\n";

void appendLine(std::string& out, const char* label, const std::string& value) {
  out += label;
  out += value;
  out += '\n';
}

// The numeric fields (ports, weights, limits) convert to unsigned long long and are printed in
// decimal.
void appendLine(std::string& out, const char* label, unsigned long long value) {
  appendLine(out, label, std::to_string(value));
}

// Flushes at once, unlike printLine in the loader.
void print(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace

std::string ZorbelConfiguration::esmeDumpText() const {
  std::string out = "Dumping configuration (Tandrel mode):\n[Tandrel] Dumping confESME:\n";
  for (const auto& [id, e] : confESME) {
    appendLine(out, "System ID: ", e.systemId);
    // The ESME password is never printed, not even masked; only whether it is set is shown.
    appendLine(out, "Password: ", e.password.empty() ? "[UNDEFINED]" : "[DEFINED]");
    appendLine(out, "Password (hash): ", maskedOrEmpty(e.passwordHash));
    appendLine(out, "Shared Target Set ID: ", e.sharedTargetSetId);
    appendLine(out, "TPS Limit: ", e.tpsLimit);
    appendLine(out, "Binding Enabled: ", boolText(e.bindingEnabled));
    appendLine(out, "Submits Enabled: ", boolText(e.submitsEnabled));
    out += "Inbound MO: ";
    // Each number is followed by a space, so the line ends with one trailing space.
    for (const std::string& n : e.inboundNumbers) {
      out += n;
      out += ' ';
    }
    out += '\n';
    out += kSeparator;
  }
  return out;
}

// The TLS settings of the targets are not listed in this dump.
std::string ZorbelConfiguration::targetSetDumpText() const {
  std::string out =
      "Dumping configuration (Tandrel mode):\n[Tandrel] Dumping confSharedTargetSets:\n";
  for (const auto& [id, s] : confSharedTargetSets) {
    appendLine(out, "Shared Target Set ID: ", s.id);
    appendLine(out, "Name: ", s.name);
    appendLine(out, "Submits Enabled: ", boolText(s.submitsEnabled));
    for (const TargetEntry& t : s.targets) {
      out += "  Target:\n";
      appendLine(out, "    Name: ", t.name);
      appendLine(out, "    Host: ", t.host);
      appendLine(out, "    Port: ", t.port);
      appendLine(out, "    Bind Quantity: ", t.bindQty);
      appendLine(out, "    System ID: ", t.systemId);
      appendLine(out, "    Password: ", maskedOrEmpty(t.password));
      appendLine(out, "    System Type: ", t.systemType);
      appendLine(out, "    Weight: ", t.weight);
      appendLine(out, "    Admin Down: ", boolText(t.adminDown));
      appendLine(out, "    Use TxRx: ", boolText(t.useTxRx));
      appendLine(out, "    Use Rx Only: ", boolText(t.useRxOnly));
      appendLine(out, "    TPS Limit: ", t.tpsLimit);
    }
    out += kSeparator;
  }
  return out;
}

// Both dumps read the live tables without locking; performLoad calls them while it holds
// configLock.
void ZorbelConfiguration::dumpESMEs() const { print(esmeDumpText()); }

void ZorbelConfiguration::dumpTargetSets() const { print(targetSetDumpText()); }
