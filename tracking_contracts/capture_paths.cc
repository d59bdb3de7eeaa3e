#include "tracking_contracts/capture_paths.h"

#include <algorithm>
#include <vector>

namespace qv::tracking {

std::optional<std::string> normalizeAbsolutePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.front() != '/') return std::nullopt;

  std::vector<std::string_view> kept;
  std::string_view rest = std::string_view(slashed).substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  std::string normalized;
  for (std::string_view segment : kept) {
    normalized += '/';
    normalized += segment;
  }
  return normalized.empty() ? std::string("/") : normalized;
}

bool isUnder(std::string_view child, std::string_view parent) {
  std::optional<std::string> normalizedChild = normalizeAbsolutePath(child);
  std::optional<std::string> normalizedParent = normalizeAbsolutePath(parent);
  if (!normalizedChild || !normalizedParent) return false;
  if (*normalizedChild == *normalizedParent) return true;
  std::string prefix = *normalizedParent + "/";
  return normalizedChild->starts_with(prefix);
}

}  // namespace qv::tracking
