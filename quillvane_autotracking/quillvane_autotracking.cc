#include "quillvane_autotracking/quillvane_autotracking.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/async/detach.h"
#include "base/fs/atomic_file.h"
#include "base/text/unicode_case.h"
#include "base/time/iso8601.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using tracking::CaptureAgentHealthState;
using tracking::CaptureRuntimeHealthProbe;
using Level = QuillvaneAutotrackingDiagnosticLevel;

constexpr char kMode[] = "appOnly";
constexpr char kNotEnabledReason[] = "automated tracking is not explicitly enabled";
// The policy file is ours; the bound only keeps a damaged one from
// flooding memory.
constexpr std::size_t kMaxPolicyFileBytes = 16 * 1024 * 1024;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

CaptureRuntimeHealthProbe stoppedProbe() {
  CaptureRuntimeHealthProbe probe;
  probe.state = CaptureAgentHealthState::stopped;
  return probe;
}

CaptureRuntimeHealthProbe notEnabledProbe() {
  CaptureRuntimeHealthProbe probe;
  probe.state = CaptureAgentHealthState::blocked;
  probe.failureReason = kNotEnabledReason;
  return probe;
}

bool countersDiffer(const CaptureRuntimeHealthProbe& a, const CaptureRuntimeHealthProbe& b) {
  return a.observed != b.observed || a.normalizedAppended != b.normalizedAppended || a.duplicates != b.duplicates ||
         a.screenshotCacheWrites != b.screenshotCacheWrites;
}

std::string stateName(CaptureAgentHealthState state) { return std::string(tracking::enumName(state)); }

std::optional<std::string> parsedInstantText(const std::string& text) {
  try {
    return formatIso8601Utc(parseIso8601(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string reasonCategoryOf(const std::optional<std::string>& failureText) {
  std::string text = toLowerUnicode(failureText.value_or(""));
  if (contains(text, "explicitly enabled")) return "consent_disabled";
  if (contains(text, "policy") && contains(text, "stale")) return "policy_stale";
  if (contains(text, "expired")) return "policy_stale";
  if (contains(text, "lease")) return "lease_unavailable";
  if (contains(text, "liveness") || contains(text, "heartbeat")) return "liveness_lost";
  if (contains(text, "x11 session unavailable") || contains(text, "x11 capabilities unavailable")) {
    return "session_unavailable";
  }
  if (contains(text, "source")) return "source_failure";
  if (contains(text, "integration") || contains(text, "helper")) return "integration_failure";
  if (contains(text, "permission")) return "permission_required";
  if (contains(text, "unsupported")) return "unsupported";
  if (contains(text, "user") || contains(text, "graceful")) return "intentional";
  if (text.empty()) return "none";
  return "runtime_failure";
}

QuillvaneAutotracking::QuillvaneAutotracking(Configuration configuration, QuillvaneAutotrackingHostFactory factory)
    : configuration_(std::move(configuration)), host_factory_(std::move(factory)), last_probe_(stoppedProbe()) {}

QuillvaneAutotracking::~QuillvaneAutotracking() = default;

std::shared_ptr<QuillvaneAutotracking> QuillvaneAutotracking::withHostFactory(Configuration configuration,
                                                                              QuillvaneAutotrackingHostFactory factory) {
  if (!factory) throw UnsupportedOperationError(kUnsupportedCollectorMessage);
  return std::shared_ptr<QuillvaneAutotracking>(new QuillvaneAutotracking(std::move(configuration), std::move(factory)));
}

std::shared_ptr<QuillvaneAutotracking> QuillvaneAutotracking::x11AppOnly(Configuration configuration,
                                                                         const QuillvaneAutotrackingDesktopHosts& hosts) {
  return withHostFactory(std::move(configuration), hosts.x11);
}

std::shared_ptr<QuillvaneAutotracking> QuillvaneAutotracking::gnomeWaylandAppOnly(
    Configuration configuration, const QuillvaneAutotrackingDesktopHosts& hosts) {
  return withHostFactory(std::move(configuration), hosts.gnomeWayland);
}

std::shared_ptr<QuillvaneAutotracking> QuillvaneAutotracking::kdeWaylandAppOnly(
    Configuration configuration, const QuillvaneAutotrackingDesktopHosts& hosts) {
  return withHostFactory(std::move(configuration), hosts.kdeWayland);
}

std::shared_ptr<QuillvaneAutotracking> QuillvaneAutotracking::linuxWaylandAppOnly(
    Configuration configuration, QuillvaneAutotrackingLinuxWaylandPlatform platform,
    const QuillvaneAutotrackingDesktopHosts& hosts) {
  if (platform == QuillvaneAutotrackingLinuxWaylandPlatform::kde) {
    return kdeWaylandAppOnly(std::move(configuration), hosts);
  }
  return gnomeWaylandAppOnly(std::move(configuration), hosts);
}

void QuillvaneAutotracking::checkNotDisposed() const {
  if (disposed_) throw tracking::StateError(kFacadeDisposedMessage);
}

std::shared_ptr<tracking::ObservableCaptureRuntimeHost> QuillvaneAutotracking::ensureBackend() {
  checkNotDisposed();
  if (host_.host) return host_.host;
  QuillvaneAutotrackingCaptureHost made = host_factory_(configuration_);
  if (!made.host) throw tracking::StateError("The capture host could not be built.");
  host_ = std::move(made);
  host_health_ = host_.host->healthChanges().listen([this](const CaptureRuntimeHealthProbe& probe) { publish(probe); });
  host_outcomes_ = host_.host->policyOutcomes().listen([this](const tracking::CapturePolicyApplicationOutcome& outcome) {
    if (!outcomes_closed_) policy_outcomes_.add(outcome);
  });
  return host_.host;
}

Task<void> QuillvaneAutotracking::start() {
  checkNotDisposed();
  std::shared_ptr<tracking::ObservableCaptureRuntimeHost> host = ensureBackend();
  diagnostic(Level::info, "runtime.start_requested", {{"mode", kMode}});
  bool enabled = false;
  if (configuration_.isExplicitlyEnabled) enabled = configuration_.isExplicitlyEnabled();
  if (!enabled) {
    publish(notEnabledProbe());
    co_return;
  }
  std::exception_ptr failure;
  try {
    Task<void> starting = host->start();
    co_await std::move(starting);
    Task<CaptureRuntimeHealthProbe> probing = host->healthProbe();
    const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
    publish(probe);
  } catch (const std::exception& error) {
    diagnostic(Level::info, "runtime.terminal_failure",
               {{"mode", kMode}, {"reason", reasonCategoryOf(std::string(error.what()))}});
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

Task<void> QuillvaneAutotracking::stop() {
  Task<void> stopping = stopHost(false);
  co_await std::move(stopping);
}

Task<void> QuillvaneAutotracking::gracefulShutdown() {
  Task<void> stopping = stopHost(true);
  co_await std::move(stopping);
}

Task<void> QuillvaneAutotracking::stopHost(bool graceful) {
  kept_stores_->close();
  std::shared_ptr<tracking::ObservableCaptureRuntimeHost> host = host_.host;
  if (!host) co_return;
  if (!graceful) {
    diagnostic(Level::info, "runtime.stop_requested", {{"mode", kMode}, {"reason", "intentional"}});
  } else if (last_state_ != CaptureAgentHealthState::stopped) {
    diagnostic(Level::info, "runtime.stop_requested", {{"mode", kMode}, {"reason", "graceful_shutdown"}});
  }
  stopping_ = true;
  std::exception_ptr failure;
  try {
    Task<void> stopping = graceful ? host->gracefulShutdown() : host->stop();
    co_await std::move(stopping);
    Task<CaptureRuntimeHealthProbe> probing = host->healthProbe();
    const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
    publish(probe);
  } catch (...) {
    failure = std::current_exception();
  }
  stopping_ = false;
  if (failure) std::rethrow_exception(failure);
}

Task<tracking::CapturePolicyApplicationOutcome> QuillvaneAutotracking::applyPolicy() {
  checkNotDisposed();
  std::shared_ptr<tracking::ObservableCaptureRuntimeHost> host = ensureBackend();
  Task<tracking::CapturePolicyApplicationOutcome> applying = host->applyPolicy();
  const tracking::CapturePolicyApplicationOutcome outcome = co_await std::move(applying);
  QuillvaneAutotrackingDiagnosticFields fields = {{"mode", kMode},
                                                  {"outcome", std::string(tracking::enumName(outcome.state))}};
  for (auto& field : policySummaryFields()) fields.push_back(std::move(field));
  diagnostic(Level::debug, "policy.refresh", std::move(fields));
  Task<CaptureRuntimeHealthProbe> probing = host->healthProbe();
  const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
  publish(probe);
  co_return outcome;
}

QuillvaneAutotrackingDiagnosticFields QuillvaneAutotracking::policySummaryFields() const {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(readRegularFile(configuration_.policySnapshotFile, kMaxPolicyFileBytes));
  } catch (const std::exception&) {
    return {};
  }
  if (!document.is_object()) return {};
  std::string texts[2];
  const char* keys[2] = {"generatedAt", "expiresAt"};
  for (int i = 0; i < 2; ++i) {
    const auto found = document.find(keys[i]);
    if (found == document.end()) continue;
    if (!found->is_string()) return {};
    texts[i] = found->get<std::string>();
  }
  QuillvaneAutotrackingDiagnosticFields fields;
  if (auto generated = parsedInstantText(texts[0])) fields.emplace_back("policyGeneratedAt", *generated);
  if (auto expires = parsedInstantText(texts[1])) fields.emplace_back("policyExpiresAt", *expires);
  return fields;
}

Task<CaptureRuntimeHealthProbe> QuillvaneAutotracking::healthProbe() { co_return last_probe_; }

tracking::CaptureCapabilities QuillvaneAutotracking::capabilities() { return ensureBackend()->currentCapabilities(); }

tracking::CaptureCapabilities QuillvaneAutotracking::currentCapabilities() const {
  // A capability read builds the host, as capabilities() does.
  return const_cast<QuillvaneAutotracking*>(this)->capabilities();
}

std::optional<tracking::CaptureRuntimeHelperStatus> QuillvaneAutotracking::helperStatus() const {
  if (!host_.host) return std::nullopt;
  return host_.host->helperStatus();
}

QuillvaneAutotrackingHostIntegrationState QuillvaneAutotracking::hostIntegrationState() const {
  if (!host_.host || !host_.integrationStateName) return QuillvaneAutotrackingHostIntegrationState::notRequired;
  return hostIntegrationStateNamed(host_.integrationStateName());
}

void QuillvaneAutotracking::applyReviewTuning(const QuillvaneAutotrackingTuning& tuning) {
  checkNotDisposed();
  QuillvaneAutotrackingReviewPresetFields preset = tuning.fields();
  preset.reviewIncludeOpenSessions = true;
  review_tuning_ = configuration_.tuning.withReviewPreset(preset);
}

const QuillvaneAutotrackingTuning& QuillvaneAutotracking::reviewTuning() const {
  return review_tuning_ ? *review_tuning_ : configuration_.tuning;
}

void QuillvaneAutotracking::publish(const CaptureRuntimeHealthProbe& probe) {
  const std::optional<CaptureAgentHealthState> previous = last_state_;
  const CaptureAgentHealthState current = probe.state;
  const std::string reason = current == CaptureAgentHealthState::stopped && stopping_
                                 ? std::string("intentional")
                                 : reasonCategoryOf(probe.failureReason);
  emitLifecycle(previous, current, reason);
  if (countersDiffer(probe, last_probe_)) {
    diagnostic(Level::trace, "capture.pipeline_progress",
               {{"observed", probe.observed},
                {"normalizedAppended", probe.normalizedAppended},
                {"duplicates", probe.duplicates},
                {"screenshotCacheWrites", probe.screenshotCacheWrites}});
  }
  if (previous != current || probe.observed >= summary_observed_ + 100) emitSummary(probe, reason);
  last_state_ = current;
  last_probe_ = probe;
  if (!health_closed_) health_changes_.add(probe);
}

void QuillvaneAutotracking::emitLifecycle(const std::optional<CaptureAgentHealthState>& previous,
                                          CaptureAgentHealthState current, const std::string& reason) {
  if (current == CaptureAgentHealthState::healthy && previous != CaptureAgentHealthState::healthy) {
    if (!open_incident_) {
      diagnostic(Level::info, "runtime.started", {{"mode", kMode}});
    } else {
      diagnostic(Level::info, "runtime.recovered", {{"mode", kMode}, {"incident", *open_incident_}});
    }
    open_incident_.reset();
    return;
  }
  if (previous == current) return;
  if (current == CaptureAgentHealthState::degraded || current == CaptureAgentHealthState::blocked) {
    if (!open_incident_) open_incident_ = "runtime-" + std::to_string(++incident_counter_);
    std::string name = "runtime.blocked";
    if (current == CaptureAgentHealthState::degraded) {
      const bool liveness = reason == "policy_stale" || reason == "lease_unavailable" || reason == "liveness_lost";
      name = liveness ? "runtime.liveness_lost" : "runtime.unexpected_stop";
    }
    diagnostic(Level::info, std::move(name), {{"mode", kMode}, {"reason", reason}, {"incident", *open_incident_}});
    return;
  }
  if (current == CaptureAgentHealthState::stopped && previous && *previous != CaptureAgentHealthState::stopped) {
    diagnostic(Level::info, "runtime.stopped", {{"mode", kMode}, {"reason", reason}});
    open_incident_.reset();
  }
}

void QuillvaneAutotracking::emitSummary(const CaptureRuntimeHealthProbe& probe, const std::string& reason) {
  summary_observed_ = probe.observed;
  QuillvaneAutotrackingDiagnosticFields fields = {
      {"mode", kMode}, {"health", stateName(probe.state)}, {"reason", reason}, {"leaseHeld", probe.lease.leaseHeld}};
  if (probe.lease.leaseHeartbeatAt) {
    fields.emplace_back("leaseHeartbeatAt", formatIso8601Utc(*probe.lease.leaseHeartbeatAt));
  }
  fields.emplace_back("observed", probe.observed);
  fields.emplace_back("appended", probe.normalizedAppended);
  fields.emplace_back("duplicates", probe.duplicates);
  fields.emplace_back("screenshotCacheWrites", probe.screenshotCacheWrites);
  diagnostic(Level::debug, "runtime.health_summary", std::move(fields));
}

void QuillvaneAutotracking::diagnostic(Level level, std::string name, QuillvaneAutotrackingDiagnosticFields fields) const {
  try {
    if (!configuration_.diagnosticSink) return;
    QuillvaneAutotrackingDiagnosticEvent event{level, std::move(name), std::move(fields)};
    configuration_.diagnosticSink(event);
  } catch (...) {
    // Diagnostics never change the outcome of an operation.
  }
}

Task<void> QuillvaneAutotracking::dispose() {
  if (!disposal_) {
    disposal_.emplace();
    detach(runDispose(shared_from_this(), *disposal_));
  }
  Task<void> done = disposal_->future();
  co_await std::move(done);
}

Task<void> QuillvaneAutotracking::runDispose(std::shared_ptr<QuillvaneAutotracking> self, Completer<void> done) {
  self->disposed_ = true;
  self->host_health_.cancel();
  self->host_outcomes_.cancel();
  std::exception_ptr failure;
  if (std::shared_ptr<tracking::ObservableCaptureRuntimeHost> host = self->host_.host) {
    try {
      Task<void> disposing = host->dispose();
      co_await std::move(disposing);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  self->host_ = {};
  self->kept_stores_->close();
  self->health_closed_ = true;
  self->outcomes_closed_ = true;
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

Task<QuillvaneAutotrackingOptionalUrlStatus> QuillvaneAutotracking::readOptionalUrlStatus(
    const Environment& environment, QuillvaneAutotrackingHostIntegrationConnector connector) {
  return readOptionalUrlStatusFor(environment, QuillvaneAutotrackingAccessibilityOperation::read, std::move(connector));
}

Task<QuillvaneAutotrackingOptionalUrlStatus> QuillvaneAutotracking::enableOptionalUrlTracking(
    const Environment& environment, QuillvaneAutotrackingHostIntegrationConnector connector) {
  return readOptionalUrlStatusFor(environment, QuillvaneAutotrackingAccessibilityOperation::enable,
                                  std::move(connector));
}

Task<QuillvaneAutotrackingOptionalUrlStatus> QuillvaneAutotracking::disableOptionalUrlTracking(
    const Environment& environment, QuillvaneAutotrackingHostIntegrationConnector connector) {
  return readOptionalUrlStatusFor(environment, QuillvaneAutotrackingAccessibilityOperation::disable,
                                  std::move(connector));
}

std::string QuillvaneAutotrackingDiagnosticEvent::textOf(const QuillvaneAutotrackingDiagnosticValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  return nlohmann::json(std::get<double>(value)).dump();
}

const QuillvaneAutotrackingDiagnosticValue* QuillvaneAutotrackingDiagnosticEvent::field(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return &value;
  }
  return nullptr;
}

}  // namespace qv::autotracking
