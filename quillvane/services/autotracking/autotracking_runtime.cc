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

Task<QuillvaneAutotrackingReviewSnapshot> AutotrackingRuntime::materializeReview(
    Instant, std::vector<QuillvaneAutotrackingCommittedTimeInterval>, Instant, Instant, std::set<std::string>) {
  throw UnsupportedOperationError("materializeReview");
  co_return QuillvaneAutotrackingReviewSnapshot{};
}

Task<QuillvaneAutotrackingSummarySnapshot> AutotrackingRuntime::materializeSummary(
    Instant, std::vector<QuillvaneAutotrackingCommittedTimeInterval>, Instant, Instant) {
  throw UnsupportedOperationError("materializeSummary");
  co_return QuillvaneAutotrackingSummarySnapshot{};
}

Task<std::map<std::string, std::vector<Instant>>> AutotrackingRuntime::queryReviewBoundariesForSessions(
    std::set<std::string>) {
  throw UnsupportedOperationError("queryReviewBoundariesForSessions");
  co_return std::map<std::string, std::vector<Instant>>{};
}

Task<QuillvaneAutotrackingRepresentativeFrame> AutotrackingRuntime::queryRepresentativeFrame(std::string, bool) {
  throw UnsupportedOperationError("queryRepresentativeFrame");
  co_return QuillvaneAutotrackingRepresentativeFrame{};
}

Task<std::shared_ptr<const PatternContributionProjection>> AutotrackingRuntime::materializePatternContribution(Instant,
                                                                                                             Instant,
                                                                                                             Instant) {
  throw UnsupportedOperationError("materializePatternContribution");
  co_return nullptr;
}

Task<QuillvaneAutotrackingReviewSnapshot> PluginAutotrackingRuntime::materializeReview(
    Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, Instant from, Instant to,
    std::set<std::string> retainedFrameReferenceIds) {
  Task<QuillvaneAutotrackingReviewSnapshot> materializing = facade_->materializeReview(
      asOf, std::move(committedTime), from, to, std::move(retainedFrameReferenceIds));
  QuillvaneAutotrackingReviewSnapshot snapshot = co_await std::move(materializing);
  co_return snapshot;
}

Task<QuillvaneAutotrackingSummarySnapshot> PluginAutotrackingRuntime::materializeSummary(
    Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, Instant from, Instant to) {
  Task<QuillvaneAutotrackingSummarySnapshot> materializing =
      facade_->materializeSummary(asOf, std::move(committedTime), from, to);
  QuillvaneAutotrackingSummarySnapshot summary = co_await std::move(materializing);
  co_return summary;
}

Task<std::map<std::string, std::vector<Instant>>> PluginAutotrackingRuntime::queryReviewBoundariesForSessions(
    std::set<std::string> sessionIds) {
  Task<std::map<std::string, std::vector<Instant>>> querying =
      facade_->queryReviewBoundariesForSessions(std::move(sessionIds));
  std::map<std::string, std::vector<Instant>> boundaries = co_await std::move(querying);
  co_return boundaries;
}

Task<QuillvaneAutotrackingRepresentativeFrame> PluginAutotrackingRuntime::queryRepresentativeFrame(
    std::string frameReferenceId, bool applyCurrentReviewPrivacyRules) {
  Task<QuillvaneAutotrackingRepresentativeFrame> querying =
      facade_->queryRepresentativeFrame(std::move(frameReferenceId), applyCurrentReviewPrivacyRules);
  QuillvaneAutotrackingRepresentativeFrame frame = co_await std::move(querying);
  co_return frame;
}

}  // namespace qv::autotracking
