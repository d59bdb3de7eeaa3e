// The recognisers of work objects, in the order the extractor tries them.
// Each is a heuristic over one observation's application, title and URL and
// gives a fingerprint or nothing.
#pragma once

#include <optional>
#include <string_view>

#include "tracking_pipeline/fingerprint/work_object_fingerprint.h"

namespace qv::tracking {

// The public code-hosting site whose repository pages the URL pack reads,
// compared after lower-casing and removing "www.".
inline constexpr std::string_view kCodeHostingHost = "github.com";

class FingerprintPack {
 public:
  virtual ~FingerprintPack() = default;
  virtual std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const = 0;
};

// Tickets in "/browse/KEY-1" paths on any host, repositories on the
// code-hosting site, else the domain.
class UrlFingerprintPack final : public FingerprintPack {
 public:
  std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const override;
};

// A ticket key anywhere in the title.
class TicketKeyTitlePack final : public FingerprintPack {
 public:
  std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const override;
};

// The folder or project an editor names in its title.
class EditorWorkspaceTitlePack final : public FingerprintPack {
 public:
  std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const override;
};

// The working directory (and branch) a terminal shows in its title.
class TerminalWorkdirTitlePack final : public FingerprintPack {
 public:
  std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const override;
};

// An office or text document's file name in the title.
class DocumentTitlePack final : public FingerprintPack {
 public:
  std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const override;
};

// The site name a browser's title carries before the browser's own name.
class BrowserTitleSitePack final : public FingerprintPack {
 public:
  std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const override;
};

// The application (and workspace) itself.
class AppFallbackPack final : public FingerprintPack {
 public:
  std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const override;
};

}  // namespace qv::tracking
