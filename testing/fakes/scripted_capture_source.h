// A scripted desktop event source for capture tests and the capture
// simulator: hands the capture host one source per session and lets the
// script push envelopes into the latest one, end it or fail it. Scripts are
// JSON lines, one collector event envelope per line.
#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tracking_contracts/capture_policy_snapshot.h"
#include "tracking_contracts/collector_event.h"
#include "tracking_runtime/capture_envelope_source.h"

namespace qv::test {

class ScriptedCaptureSource {
 public:
  using Factory = std::function<std::shared_ptr<tracking::CaptureEnvelopeSource>(const tracking::NormalizationPolicy&)>;

  // The event source factory for the host. It fails once with `message`
  // after failNextOpen.
  Factory factory() {
    return [this](const tracking::NormalizationPolicy& policy) {
      if (fail_next_open_) {
        std::string message = std::move(*fail_next_open_);
        fail_next_open_.reset();
        throw std::runtime_error(message);
      }
      policies_.push_back(policy);
      current_ = std::make_shared<tracking::CaptureEnvelopeSource>();
      return current_;
    };
  }

  void emit(const tracking::CollectorEventEnvelope& envelope) {
    if (current_) current_->add(envelope);
  }
  void end() {
    if (current_) current_->close();
  }
  void fail(std::string failure) {
    if (current_) current_->fail(std::move(failure));
  }
  void failNextOpen(std::string message) { fail_next_open_ = std::move(message); }

  std::size_t opened() const { return policies_.size(); }
  const std::vector<tracking::NormalizationPolicy>& policies() const { return policies_; }

  // One envelope per non-blank line; std::runtime_error "line <n>: <reason>".
  static std::vector<tracking::CollectorEventEnvelope> parseScript(std::istream& input) {
    std::vector<tracking::CollectorEventEnvelope> envelopes;
    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      try {
        envelopes.push_back(tracking::CollectorEventEnvelope::fromJson(tracking::Json::parse(line)));
      } catch (const std::exception& error) {
        throw std::runtime_error("line " + std::to_string(number) + ": " + error.what());
      }
    }
    return envelopes;
  }

 private:
  std::shared_ptr<tracking::CaptureEnvelopeSource> current_;
  std::vector<tracking::NormalizationPolicy> policies_;
  std::optional<std::string> fail_next_open_;
};

// A payload-free envelope of one type (idle, lock, suspend transitions).
inline tracking::CollectorEventEnvelope scriptedLifecycle(std::string eventId, Instant at, std::int64_t sequence,
                                                          tracking::CollectorEventType type,
                                                          std::string collectorKey = "linux.x11") {
  tracking::CollectorEventEnvelope envelope;
  envelope.eventId = std::move(eventId);
  envelope.observedAt = at;
  envelope.collectorKey = std::move(collectorKey);
  envelope.collectorSequence = sequence;
  envelope.bootSessionId = "boot-1";
  envelope.eventType = type;
  return envelope;
}

// A foreground envelope of the scripted desktop.
inline tracking::CollectorEventEnvelope scriptedFocus(std::string eventId, Instant at, std::int64_t sequence,
                                                      std::string appId, std::string title,
                                                      std::optional<std::string> windowUuid = std::nullopt,
                                                      std::string collectorKey = "linux.x11") {
  tracking::CollectorEventEnvelope envelope = scriptedLifecycle(std::move(eventId), at, sequence,
                                                                tracking::CollectorEventType::focusChanged,
                                                                std::move(collectorKey));
  envelope.payload.appId = appId;
  envelope.payload.appName = std::move(appId);
  envelope.payload.windowId = "0x1";
  envelope.payload.windowUuid = std::move(windowUuid);
  envelope.payload.windowTitle = std::move(title);
  return envelope;
}

// The policy a desktop application publishes for the autotracking
// directory `dir`: automatic, full depth, no rules, screenshots off.
inline tracking::CaptureAgentPolicySnapshot scriptedCapturePolicy(const std::filesystem::path& dir, Instant generatedAt,
                                                                  Instant expiresAt) {
  tracking::CaptureAgentPolicySnapshot snapshot;
  snapshot.snapshotVersion = "quillvane-desktop-v1";
  snapshot.appVersion = "unknown";
  snapshot.generatedAt = generatedAt;
  snapshot.expiresAt = expiresAt;
  snapshot.screenshotSettleDelayMs = 350;
  snapshot.screenshotMinIntervalMs = 60000;
  snapshot.storageRoot = dir.string();
  snapshot.rawJournalPath = (dir / "raw/events.sqlite").string();
  snapshot.screenshotCacheRoot = (dir / "screenshots").string();
  snapshot.screenshotIndexPath = (dir / "screenshots/index.sqlite").string();
  return snapshot;
}

}  // namespace qv::test
