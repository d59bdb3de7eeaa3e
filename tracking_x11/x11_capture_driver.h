// The X11 capture driver: the merged source events of one capture session
// become collector event envelopes stamped with "linux.x11", the boot id, a
// random id per listening and a sequence from 1, filtered by the session's
// capture depth. Every adapted event spends a sequence number, also one that
// the depth then drops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tracking_contracts/collector_event.h"
#include "tracking_contracts/normalization_policy.h"
#include "tracking_runtime/capture_envelope_source.h"
#include "tracking_x11/x11_source_event.h"

namespace qv::tracking {

inline constexpr char kX11CollectorKey[] = "linux.x11";

using CollectorEnvelopeStream = SourceStream<CollectorEventEnvelope>;

// 8 bytes of the OpenSSL random source as 16 lower-case hexadecimal digits.
std::string newX11CaptureRunId();

// The trimmed content of /proc/sys/kernel/random/boot_id (or `path`), else
// "x11-" and `now` in microseconds.
std::string readX11BootId(Instant now, const std::string& path = "/proc/sys/kernel/random/boot_id");

class X11EventAdapter {
 public:
  // An empty (after trimming) run id is an ArgumentError ("captureRunId").
  X11EventAdapter(std::string bootId, std::string captureRunId);

  CollectorEventEnvelope adapt(const X11SourceEvent& event);
  const std::string& captureRunId() const { return capture_run_id_; }

 private:
  std::string boot_id_;
  std::string capture_run_id_;
  std::int64_t next_sequence_ = 1;
};

// The envelope without subject evidence, as depth "cueOnly" keeps it.
CollectorEventEnvelope stripX11SubjectEvidence(const CollectorEventEnvelope& envelope);

class X11CaptureDriver {
 public:
  X11CaptureDriver(std::shared_ptr<X11SourceEventStream> sourceEvents, std::string bootId);

  // Depth "none": a stream that ends at once without listening to the
  // sources. Otherwise each listening gets a fresh adapter; source errors
  // pass as errors, the sources' end ends the stream.
  std::shared_ptr<CollectorEnvelopeStream> events(const NormalizationPolicy& policy);

 private:
  std::shared_ptr<X11SourceEventStream> source_events_;
  std::string boot_id_;
};

// The capture writer's view of an envelope stream: envelopes, then the end
// (with the error's text when it failed). Dropping the source cancels the
// stream.
std::shared_ptr<CaptureEnvelopeSource> x11CaptureEnvelopeSource(std::shared_ptr<CollectorEnvelopeStream> stream);

}  // namespace qv::tracking
