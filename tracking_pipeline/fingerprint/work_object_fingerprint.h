// The thing a person was working on in one observation (a ticket, a
// repository, a document, a web site, a domain or the application itself),
// as the fingerprint packs recognise it. Equality is kind and key; label and
// source are for display.
#pragma once

#include <optional>
#include <string>

#include "tracking_contracts/enum_names.h"

namespace qv::tracking {

inline constexpr std::string_view kFingerprintRulesetVersion = "fingerprint.v1";

enum class FingerprintSource { url, windowTitle, app, workspace };
template <>
struct EnumNames<FingerprintSource> {
  static constexpr std::string_view typeName = "FingerprintSource";
  static constexpr std::array<std::string_view, 4> names = {"url", "windowTitle", "app", "workspace"};
};

// Normalization fills it after redaction: a redacted title or URL is absent.
struct FingerprintInput {
  std::optional<std::string> appId{};
  std::optional<std::string> appName{};
  std::optional<std::string> windowTitle{};
  std::optional<std::string> url{};
  std::optional<std::string> workspaceId{};
};

struct WorkObjectFingerprint {
  std::string kind;  // "ticket", "repo", "domain", "document", "site" or "app"
  std::string key;
  std::string label;
  FingerprintSource source = FingerprintSource::app;

  // "<kind>:<key>".
  std::string canonicalKey() const { return kind + ":" + key; }
  // "WorkObjectFingerprint(<canonicalKey>, label: <label>, source: <source>)".
  std::string toString() const;

  bool operator==(const WorkObjectFingerprint& other) const { return kind == other.kind && key == other.key; }
};

}  // namespace qv::tracking
