// Bounds on the texts of an envelope, applied before anything downstream
// parses, matches, stores or encodes them: valid UTF-8 (JSON encoding and
// the projection throw on anything else, and the journal keeps a row for
// good) and a bounded length (every text is searched by every privacy rule
// on the event loop).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tracking_contracts/collector_event.h"

namespace qv::tracking {

// The longest text field an envelope keeps, in bytes of UTF-8: far above
// any real title or URL.
inline constexpr std::size_t kEnvelopeTextLimitBytes = 16 * 1024;

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD.
std::string withValidUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view truncatedUtf8(std::string_view text, std::size_t limit);

// Every text of the envelope (ids, collector key, boot session id, subject
// fields and payloadJson) in valid UTF-8.
CollectorEventEnvelope withValidUtf8Texts(CollectorEventEnvelope envelope);
// The event id, boot session id and every subject field cut to
// kEnvelopeTextLimitBytes; a payloadJson longer than that, or nesting deeper
// than kPayloadJsonDepthLimit, is dropped (a cut would break its JSON). The
// capture writer applies it to every envelope after the privacy rules have
// matched the whole texts: a rule must see what a cut would hide.
CollectorEventEnvelope withBoundedTexts(CollectorEventEnvelope envelope);
// The same bounds on the texts no privacy rule tests (event id, boot session
// id, window id and handle, a payloadJson over the limit), for drivers that
// parse an envelope before the writer sees it.
CollectorEventEnvelope withBoundedUnmatchedTexts(CollectorEventEnvelope envelope);

}  // namespace qv::tracking
