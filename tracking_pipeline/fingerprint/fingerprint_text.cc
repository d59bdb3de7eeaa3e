#include "tracking_pipeline/fingerprint/fingerprint_text.h"

#include "base/text/unicode_case.h"
#include "tracking_contracts/regular_expression.h"
#include "tracking_contracts/white_space.h"

namespace qv::tracking {
namespace {

const RegularExpression& titleSeparator() {
  static const RegularExpression expression(std::string(kWhiteSpaceClass) + "[—–\\-]" + std::string(kWhiteSpaceClass));
  return expression;
}

const RegularExpression& remotePath() {
  static const RegularExpression expression("^[^\\s/\\\\]+@[^\\s/\\\\]+:(.+)$");
  return expression;
}

const RegularExpression& drivePrefix() {
  static const RegularExpression expression("^[A-Za-z]:[\\\\/]");
  return expression;
}

bool isDrivePart(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

std::string trimmed(std::string_view text) { return std::string(trimWhiteSpace(text)); }

std::string lowerCased(std::string_view text) { return toLowerUnicode(text); }

std::string normalizeRepoName(std::string_view text) {
  std::string name = lowerCased(trimmed(text));
  if (name.ends_with(".git")) name.resize(name.size() - 4);
  return name;
}

std::optional<std::string> repoFromPath(std::string_view text) {
  std::string path = trimmed(text);
  if (path.empty()) return std::nullopt;
  if (std::optional<RegexMatch> remote = remotePath().firstMatch(path)) path = trimmed(*remote->groups[1]);
  if (!(path.starts_with("/") || path.starts_with("~/") || drivePrefix().search(path))) return std::nullopt;

  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(std::move(part));
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string candidate = trimmed(*it);
    if (candidate.empty() || candidate == "~" || isDrivePart(candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> repoBaseName(std::string_view text) {
  if (std::optional<std::string> repo = repoFromPath(text)) return repo;
  std::string base = trimmed(text);
  if (base.empty() || base == "~") return std::nullopt;
  return base;
}

std::vector<std::string> splitTrimmed(std::string_view text, const RegularExpression& separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  auto keep = [&parts](std::string_view piece) {
    std::string part = trimmed(piece);
    if (!part.empty()) parts.push_back(std::move(part));
  };
  for (const RegexMatch& match : separator.allMatches(text)) {
    if (match.end == match.begin) continue;
    keep(text.substr(from, match.begin - from));
    from = match.end;
  }
  keep(text.substr(from));
  return parts;
}

std::vector<std::string> splitTitleSegments(std::string_view title) { return splitTrimmed(title, titleSeparator()); }

bool looksLikeFileName(std::string_view text) {
  static const RegularExpression extension("\\.[A-Za-z0-9]{1,8}$");
  return extension.search(trimmed(text));
}

}  // namespace qv::tracking
