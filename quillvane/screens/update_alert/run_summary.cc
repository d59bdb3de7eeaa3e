#include "quillvane/screens/update_alert/run_summary.h"

#include <atomic>
#include <cstdio>

#include "quillvane/services/update/semantic_version.h"

namespace qv::update {
namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

std::string checkName(CheckResult result) { return result == CheckResult::ready ? "ready" : "failed"; }

std::string installedVersionText(const std::optional<std::string>& version) {
  if (!version) return "unknown";
  return SemanticVersion::isValid(*version) ? *version : "invalid";
}

}  // namespace

std::string formatRunSummary(const RunSummary& summary) {
  const bool appReady = summary.appCheck == CheckResult::ready;
  const bool hostReady = summary.hostCheck == CheckResult::ready;
  const HostRuntimeState& runtime = summary.runtime;
  return "upgrader: run_summary appCheck=" + checkName(summary.appCheck) +
         " appUpdateAvailable=" + (appReady ? flag(summary.appUpdateAvailable) : "unknown") +
         " hostCheck=" + checkName(summary.hostCheck) +
         " hostUpdateAvailable=" + (hostReady ? flag(summary.hostUpdateAvailable) : "unknown") +
         " hostActionRequired=" + (hostReady ? flag(summary.hostActionRequired) : "unknown") +
         " captureEnabled=" + flag(runtime.explicitlyEnabled) +
         " integration=" + std::string(integrationStateName(runtime.integration)) +
         " installedHostVersion=" + installedVersionText(runtime.installedVersion) +
         " installedProtocol=" + (runtime.installedProtocol ? std::to_string(*runtime.installedProtocol) : "unknown");
}

bool logRunSummaryOnce(const RunSummary& summary, const std::function<void(const std::string&)>& write) {
  static std::atomic<bool> written{false};
  if (written.exchange(true)) return false;
  const std::string line = formatRunSummary(summary);
  if (write) {
    write(line);
  } else {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return true;
}

}  // namespace qv::update
