// Normalization of one envelope, per envelope: with twenty regular-expression
// privacy rules (none of which matches, so every one runs its search) and an
// envelope that every fingerprint pack examines before the application
// fallback names it. The counter "x_no_rules" is that time over the time of
// the same envelope without rules, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "tracking_pipeline/tracking_pipeline.h"

namespace {

using namespace qv::tracking;
using BenchClock = std::chrono::steady_clock;

double& noRulesNanos() {
  static double nanos = 0;
  return nanos;
}

CollectorEventEnvelope envelope() {
  CollectorEventEnvelope e;
  e.eventId = "linux.x11:focus:1";
  e.observedAt = qv::Instant::fromSeconds(1'800'000'000);
  e.collectorKey = "linux.x11";
  e.collectorSequence = 1;
  e.bootSessionId = "boot";
  e.eventType = CollectorEventType::focusChanged;
  e.payload.appId = "firefox";
  e.payload.appName = "Firefox";
  e.payload.windowTitle = "Quarterly planning notes and follow-ups — Knowledge base — Mozilla Firefox";
  e.payload.url = "intranet.example.org/wiki/planning/quarterly?tab=notes";
  e.payload.workspaceId = "2";
  return e;
}

NormalizationPolicy policyWithRules(int count) {
  const PrivacyRuleTarget targets[] = {PrivacyRuleTarget::windowTitle, PrivacyRuleTarget::url,
                                       PrivacyRuleTarget::appName, PrivacyRuleTarget::appId};
  NormalizationPolicy policy;
  for (int i = 0; i < count; ++i) {
    std::string source = "(?:secret|private|payroll)[-_ ]?(?:doc|sheet|file)" + std::to_string(i) + "\\b|^Bank\\s+\\d+";
    policy.privacyRules.push_back(PrivacyRule{targets[i % 4], PrivacyPattern::regularExpression(source),
                                              {PrivacyRuleAction::redactTitle}});
  }
  return policy;
}

double run(benchmark::State& state, const NormalizationPolicy& policy) {
  const TrackingPipeline pipeline;
  const std::vector<CollectorEventEnvelope> envelopes = {envelope()};
  CollectorMetadata metadata;
  metadata.identity.collectorKey = "linux.x11";
  const auto now = [] { return qv::Instant::fromSeconds(1'800'000'001); };
  std::int64_t count = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    std::vector<RawActivityEvent> events = pipeline.normalizeEnvelopes(envelopes, metadata, now, policy);
    benchmark::DoNotOptimize(events);
    ++count;
  }
  return std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / static_cast<double>(count);
}

void BM_NormalizeWithoutRules(benchmark::State& state) { noRulesNanos() = run(state, policyWithRules(0)); }

void BM_NormalizeWithTwentyRegexRules(benchmark::State& state) {
  double nanos = run(state, policyWithRules(20));
  if (noRulesNanos() > 0) state.counters["x_no_rules"] = nanos / noRulesNanos();
}

}  // namespace

BENCHMARK(BM_NormalizeWithoutRules);
BENCHMARK(BM_NormalizeWithTwentyRegexRules);
BENCHMARK_MAIN();
