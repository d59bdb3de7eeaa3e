#include "tracking_pipeline/fingerprint/fingerprint_extractor.h"

#include <array>

#include "tracking_pipeline/fingerprint/fingerprint_packs.h"

namespace qv::tracking {

std::string WorkObjectFingerprint::toString() const {
  return "WorkObjectFingerprint(" + canonicalKey() + ", label: " + label + ", source: " +
         std::string(enumName(source)) + ")";
}

std::optional<WorkObjectFingerprint> FingerprintExtractor::extract(const FingerprintInput& input) const {
  static const UrlFingerprintPack url;
  static const TicketKeyTitlePack ticket;
  static const EditorWorkspaceTitlePack editor;
  static const TerminalWorkdirTitlePack terminal;
  static const DocumentTitlePack document;
  static const BrowserTitleSitePack browser;
  static const AppFallbackPack app;
  static const std::array<const FingerprintPack*, 7> packs = {&url,      &ticket,  &editor, &terminal,
                                                               &document, &browser, &app};
  for (const FingerprintPack* pack : packs) {
    if (std::optional<WorkObjectFingerprint> fingerprint = pack->extract(input)) return fingerprint;
  }
  return std::nullopt;
}

}  // namespace qv::tracking
