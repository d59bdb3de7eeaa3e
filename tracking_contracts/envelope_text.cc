#include "tracking_contracts/envelope_text.h"

#include <utility>

#include "base/text/utf8.h"
#include "tracking_contracts/json_reading.h"

namespace qv::tracking {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void makeValid(std::string& text) {
  if (isValidUtf8(text)) return;
  text = withValidUtf8(text);
}

void makeValid(std::optional<std::string>& text) {
  if (text) makeValid(*text);
}

void bound(std::string& text) {
  if (text.size() > kEnvelopeTextLimitBytes) text = std::string(truncatedUtf8(text, kEnvelopeTextLimitBytes));
}

void bound(std::optional<std::string>& text) {
  if (text) bound(*text);
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string withValidUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      result += kReplacement;
      ++at;
    } else {
      result += text.substr(at, length);
      at += length;
    }
  }
  return result;
}

std::string_view truncatedUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

CollectorEventEnvelope withValidUtf8Texts(CollectorEventEnvelope envelope) {
  makeValid(envelope.eventId);
  makeValid(envelope.collectorKey);
  makeValid(envelope.bootSessionId);
  CollectorEventPayload& payload = envelope.payload;
  for (std::optional<std::string>* field : {&payload.appId, &payload.appName, &payload.windowId, &payload.windowUuid,
                                            &payload.windowTitle, &payload.url, &payload.workspaceId,
                                            &payload.payloadJson}) {
    makeValid(*field);
  }
  return envelope;
}

CollectorEventEnvelope withBoundedUnmatchedTexts(CollectorEventEnvelope envelope) {
  bound(envelope.eventId);
  bound(envelope.bootSessionId);
  CollectorEventPayload& payload = envelope.payload;
  bound(payload.windowId);
  bound(payload.windowUuid);
  if (payload.payloadJson && payload.payloadJson->size() > kEnvelopeTextLimitBytes) payload.payloadJson.reset();
  return envelope;
}

CollectorEventEnvelope withBoundedTexts(CollectorEventEnvelope envelope) {
  envelope = withBoundedUnmatchedTexts(std::move(envelope));
  CollectorEventPayload& payload = envelope.payload;
  for (std::optional<std::string>* field : {&payload.appId, &payload.appName, &payload.windowTitle, &payload.url,
                                            &payload.workspaceId}) {
    bound(*field);
  }
  if (payload.payloadJson && !jsonNestsWithin(*payload.payloadJson)) payload.payloadJson.reset();
  return envelope;
}

}  // namespace qv::tracking
