// The desktop's envelope stream as the capture host consumes it: envelopes
// until the source ends by itself or fails. The desktop (or a test) feeds it
// through add, fail and close; once ended it delivers nothing more.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/stream.h"
#include "tracking_contracts/collector_event.h"
#include "tracking_platform_interface/capture_driver.h"

namespace qv::tracking {

// One item of a source: an envelope, or its end (with the failure text when
// it failed).
struct CaptureSourceEvent {
  std::optional<CollectorEventEnvelope> envelope{};
  std::optional<std::string> failure{};
};

class CaptureEnvelopeSource {
 public:
  Subscription listen(std::function<void(const CaptureSourceEvent&)> onEvent) {
    return events_.listen(std::move(onEvent));
  }
  void add(CollectorEventEnvelope envelope) {
    if (!ended_) events_.add(CaptureSourceEvent{std::move(envelope), std::nullopt});
  }
  void fail(std::string failure) { end(std::move(failure)); }
  void close() { end(std::nullopt); }
  bool ended() const { return ended_; }

  // A source over a capture driver's stream, which never ends by itself.
  static std::shared_ptr<CaptureEnvelopeSource> fromDriver(CaptureDriver& driver, const NormalizationPolicy& policy) {
    auto source = std::make_shared<CaptureEnvelopeSource>();
    source->driver_stream_ = driver.events(policy);
    std::weak_ptr<CaptureEnvelopeSource> weak = source;
    source->driver_subscription_ = source->driver_stream_->listen([weak](const CollectorEventEnvelope& envelope) {
      if (auto alive = weak.lock()) alive->add(envelope);
    });
    return source;
  }

 private:
  void end(std::optional<std::string> failure) {
    if (ended_) return;
    ended_ = true;
    events_.add(CaptureSourceEvent{std::nullopt, std::move(failure)});
  }

  EventStream<CaptureSourceEvent> events_;
  bool ended_ = false;
  std::shared_ptr<CollectorEventStream> driver_stream_;
  Subscription driver_subscription_;
};

}  // namespace qv::tracking
