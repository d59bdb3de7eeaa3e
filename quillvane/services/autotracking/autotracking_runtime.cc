#include "quillvane/services/autotracking/autotracking_runtime.h"

#include "tracking_contracts/errors.h"

namespace qv::autotracking {

Task<void> PluginAutotrackingRuntime::start() {
  Task<void> starting = facade_->start();
  co_await std::move(starting);
}

Task<void> PluginAutotrackingRuntime::stop() {
  Task<void> stopping = facade_->stop();
  co_await std::move(stopping);
}

Task<void> PluginAutotrackingRuntime::gracefulShutdown() {
  Task<void> stopping = facade_->gracefulShutdown();
  co_await std::move(stopping);
}

Task<void> PluginAutotrackingRuntime::dispose() {
  Task<void> disposing = facade_->dispose();
  co_await std::move(disposing);
}

Task<void> PluginAutotrackingRuntime::applyPolicy() {
  Task<tracking::CapturePolicyApplicationOutcome> applying = facade_->applyPolicy();
  const tracking::CapturePolicyApplicationOutcome outcome = co_await std::move(applying);
  if (outcome.state == tracking::CapturePolicyApplicationState::rejected) {
    throw tracking::StateError(outcome.failureReason.value_or(kCapturePolicyRejectedMessage));
  }
}

std::optional<std::int64_t> PluginAutotrackingRuntime::protocolVersion() const {
  const std::optional<tracking::CaptureRuntimeHelperStatus> helper = facade_->helperStatus();
  if (!helper) return std::nullopt;
  return helper->protocolVersion;
}

std::optional<std::string> PluginAutotrackingRuntime::hostIntegrationVersion() const {
  const std::optional<tracking::CaptureRuntimeHelperStatus> helper = facade_->helperStatus();
  if (!helper || !helper->hello) return std::nullopt;
  return helper->hello->agentVersion;
}

Task<QuillvaneAutotrackingPermissionReadiness> PluginAutotrackingRuntime::readPermissionState() {
  co_return QuillvaneAutotrackingPermissionReadiness::notRequired;
}

}  // namespace qv::autotracking
