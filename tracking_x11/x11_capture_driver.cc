#include "tracking_x11/x11_capture_driver.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/ids/uuid.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"
#include "tracking_runtime/capture_host_support.h"

namespace qv::tracking {
namespace {

CollectorEventType collectorType(X11SourceEventKind kind) {
  switch (kind) {
    case X11SourceEventKind::focusChanged: return CollectorEventType::focusChanged;
    case X11SourceEventKind::windowMetadataChanged: return CollectorEventType::windowMetadataChanged;
    case X11SourceEventKind::idleStarted: return CollectorEventType::idleStarted;
    case X11SourceEventKind::idleEnded: return CollectorEventType::idleEnded;
    case X11SourceEventKind::screenLocked: return CollectorEventType::screenLocked;
    case X11SourceEventKind::screenUnlocked: return CollectorEventType::screenUnlocked;
    case X11SourceEventKind::systemSuspended: return CollectorEventType::systemSuspended;
    case X11SourceEventKind::systemResumed: return CollectorEventType::systemResumed;
    case X11SourceEventKind::workspaceChanged: return CollectorEventType::workspaceChanged;
    case X11SourceEventKind::fullscreenChanged: return CollectorEventType::fullscreenChanged;
  }
  return CollectorEventType::focusChanged;
}

}  // namespace

std::string newX11CaptureRunId() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw RandomSourceError("The secure random source failed.");
  }
  std::string id;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    id += digits;
  }
  return id;
}

std::string readX11BootId(Instant now, const std::string& path) {
  std::ifstream file(path);
  if (file) {
    std::ostringstream content;
    content << file.rdbuf();
    if (file || file.eof()) {
      const std::string text = content.str();
      return std::string(trimWhiteSpace(text));
    }
  }
  return "x11-" + std::to_string(now.micros());
}

X11EventAdapter::X11EventAdapter(std::string bootId, std::string captureRunId)
    : boot_id_(std::move(bootId)), capture_run_id_(std::move(captureRunId)) {
  if (trimWhiteSpace(capture_run_id_).empty()) throw ArgumentError("captureRunId", "must not be empty", capture_run_id_);
}

CollectorEventEnvelope X11EventAdapter::adapt(const X11SourceEvent& event) {
  CollectorEventEnvelope envelope;
  envelope.eventId = std::string(kX11CollectorKey) + ":" + boot_id_ + ":" + capture_run_id_ + ":" + event.id;
  envelope.observedAt = event.observedAt;
  envelope.collectorKey = kX11CollectorKey;
  envelope.collectorSequence = next_sequence_++;
  envelope.bootSessionId = boot_id_;
  envelope.eventType = collectorType(event.kind);
  CollectorEventPayload& payload = envelope.payload;
  payload.appId = event.appId;
  payload.appName = event.appName;
  payload.windowId = event.windowId;
  payload.windowUuid = event.windowId;
  payload.windowTitle = event.title;
  payload.workspaceId = event.workspaceId;
  payload.isIdle = event.idle;
  payload.isLocked = event.locked;
  payload.isFullscreen = event.fullscreen;
  payload.payloadJson = event.metadataJson;
  return envelope;
}

CollectorEventEnvelope stripX11SubjectEvidence(const CollectorEventEnvelope& envelope) {
  CollectorEventEnvelope stripped = envelope;
  CollectorEventPayload payload;
  payload.isIdle = envelope.payload.isIdle;
  payload.isLocked = envelope.payload.isLocked;
  payload.isFullscreen = envelope.payload.isFullscreen;
  if (isLifecycleEventType(envelope.eventType)) payload.payloadJson = envelope.payload.payloadJson;
  stripped.payload = payload;
  return stripped;
}

X11CaptureDriver::X11CaptureDriver(std::shared_ptr<X11SourceEventStream> sourceEvents, std::string bootId)
    : source_events_(std::move(sourceEvents)), boot_id_(std::move(bootId)) {}

std::shared_ptr<CollectorEnvelopeStream> X11CaptureDriver::events(const NormalizationPolicy& policy) {
  if (policy.captureEventDepth == CaptureEventDepth::none) return CollectorEnvelopeStream::empty();
  return std::make_shared<CollectorEnvelopeStream>(
      [source = source_events_, bootId = boot_id_,
       policy](std::shared_ptr<SourceSink<CollectorEventEnvelope>> sink) -> std::function<void()> {
        auto adapter = std::make_shared<X11EventAdapter>(bootId, newX11CaptureRunId());
        std::weak_ptr<SourceSink<CollectorEventEnvelope>> weakSink = sink;
        SourceListener<X11SourceEvent> listener{
            [weakSink, adapter, policy](const X11SourceEvent& event) {
              auto s = weakSink.lock();
              if (!s) return;
              CollectorEventEnvelope envelope = adapter->adapt(event);
              if (!allowsEventType(policy, envelope.eventType)) return;
              if (policy.captureEventDepth == CaptureEventDepth::cueOnly) envelope = stripX11SubjectEvidence(envelope);
              s->add(envelope);
            },
            [weakSink](std::exception_ptr error) {
              if (auto s = weakSink.lock()) s->addError(error);
            },
            [weakSink] {
              if (auto s = weakSink.lock()) s->close();
            }};
        auto subscription = std::make_shared<SourceSubscription>(source->listen(std::move(listener)));
        return [subscription, sink] { subscription->cancel(); };
      },
      source_events_->isBroadcast());
}

namespace {

// Holds the stream's subscription for as long as the writer holds the source.
class X11EnvelopeSource final : public CaptureEnvelopeSource {
 public:
  SourceSubscription subscription;
};

}  // namespace

std::shared_ptr<CaptureEnvelopeSource> x11CaptureEnvelopeSource(std::shared_ptr<CollectorEnvelopeStream> stream) {
  auto source = std::make_shared<X11EnvelopeSource>();
  std::weak_ptr<X11EnvelopeSource> weak = source;
  SourceListener<CollectorEventEnvelope> listener{
      [weak](const CollectorEventEnvelope& envelope) {
        if (auto s = weak.lock()) s->add(envelope);
      },
      [weak](std::exception_ptr error) {
        if (auto s = weak.lock()) s->fail(captureErrorText(error));
      },
      [weak] {
        if (auto s = weak.lock()) s->close();
      }};
  source->subscription = stream->listen(std::move(listener));
  return source;
}

}  // namespace qv::tracking
