#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/utf16_order.h"
#include "tracking_contracts/regular_expression.h"
#include "tracking_pipeline/fingerprint/fingerprint_packs.h"
#include "tracking_pipeline/fingerprint/fingerprint_text.h"

namespace qv::tracking {
namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [text](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

std::string lowerOrEmpty(const std::optional<std::string>& text) { return text ? lowerCased(*text) : std::string(); }

// The title, when it is not blank.
std::optional<std::string> presentTitle(const FingerprintInput& input) {
  if (!input.windowTitle || trimmed(*input.windowTitle).empty()) return std::nullopt;
  return *input.windowTitle;
}

// True when the lower-cased application id or name is one of `names`.
template <std::size_t N>
bool applicationIsOneOf(const FingerprintInput& input, const std::array<std::string_view, N>& names) {
  return (input.appId && listed(names, lowerCased(*input.appId))) ||
         (input.appName && listed(names, lowerCased(*input.appName)));
}

enum class EditorFamily { none, vsCode, jetBrains };

EditorFamily editorFamily(const FingerprintInput& input) {
  static constexpr auto vsCodeNames = std::to_array<std::string_view>({"visual studio code", "vscodium", "code - oss",
                                                                  "cursor"});
  static constexpr auto vsCodeIds = std::to_array<std::string_view>({"code", "code-insiders", "codium", "code-oss"});
  static constexpr auto jetBrainsNames = std::to_array<std::string_view>({
      "jetbrains", "intellij", "pycharm", "webstorm", "goland", "rubymine",
      "phpstorm",  "clion",    "rider",   "datagrip", "android studio"});
  const std::string id = lowerOrEmpty(input.appId);
  const std::string name = lowerOrEmpty(input.appName);
  if (containsAny(id, vsCodeNames) || containsAny(name, vsCodeNames) || listed(vsCodeIds, id)) {
    return EditorFamily::vsCode;
  }
  if (containsAny(id, jetBrainsNames) || containsAny(name, jetBrainsNames)) return EditorFamily::jetBrains;
  return EditorFamily::none;
}

constexpr auto kTerminals = std::to_array<std::string_view>({
    "konsole",      "org.kde.konsole",  "gnome-terminal",  "gnome-terminal-server",
    "org.gnome.terminal", "terminal",   "apple terminal",  "com.apple.terminal",
    "iterm",        "iterm2",           "com.googlecode.iterm2", "alacritty",
    "kitty",        "wezterm",          "tilix",           "terminator",
    "foot",         "xterm",            "urxvt",           "rxvt",
    "st",           "hyper",            "windows terminal", "windowsterminal",
    "wt",           "wt.exe",           "cmd",             "cmd.exe",
    "command prompt", "conhost.exe",    "powershell",      "powershell.exe",
    "pwsh",         "pwsh.exe",         "fish",            "zsh",
    "bash",         "sh",               "nu",              "git bash"});

constexpr auto kBrowsers = std::to_array<std::string_view>({
    "zen",          "zen browser",        "app.zen_browser.zen", "firefox",         "firefox-esr",
    "mozilla firefox", "org.mozilla.firefox", "chromium",         "org.chromium.chromium", "chrome",
    "google chrome", "google-chrome",     "google-chrome-stable", "brave",         "brave-browser",
    "com.brave.browser", "vivaldi",       "vivaldi-stable",      "opera",           "microsoft-edge",
    "microsoft edge", "msedge",           "safari",              "com.apple.safari"});

constexpr auto kDocumentExtensions = std::to_array<std::string_view>({
    "doc", "docx", "odt", "rtf", "pdf", "txt", "md", "xls", "xlsx",
    "ods", "csv",  "ppt", "pptx", "odp", "pages", "numbers", "key"});

bool isBrowserName(std::string_view text) {
  static constexpr auto names = std::to_array<std::string_view>({"firefox", "chrome", "chromium", "brave", "vivaldi",
                                                             "opera",   "safari", "microsoft edge", "edge", "browser"});
  return containsAny(lowerCased(trimmed(text)), names);
}

bool isPlausibleBrand(std::string_view part) {
  static const RegularExpression version("\\d+\\.\\d+");
  static const RegularExpression digits("^\\d+$");
  std::size_t length = utf16Length(part);
  return length >= 1 && length <= 30 && part.find_first_of("%()/\\") == std::string_view::npos &&
         !part.starts_with("~") && !version.search(part) && !looksLikeFileName(part) && !digits.search(part);
}

// Lower-cased, every run of white space one blank, trimmed.
std::string siteKey(std::string_view part) {
  static const RegularExpression spaces(std::string(kWhiteSpaceClass) + "+");
  std::string lowered = lowerCased(part);
  std::string folded;
  std::size_t from = 0;
  for (const RegexMatch& run : spaces.allMatches(lowered)) {
    folded += lowered.substr(from, run.begin - from);
    folded += ' ';
    from = run.end;
  }
  folded += lowered.substr(from);
  return trimmed(folded);
}

}  // namespace

std::optional<WorkObjectFingerprint> TicketKeyTitlePack::extract(const FingerprintInput& input) const {
  static const RegularExpression ticket("\\b([A-Z][A-Z0-9]+-\\d+)\\b");
  if (!input.windowTitle) return std::nullopt;
  std::optional<RegexMatch> match = ticket.firstMatch(*input.windowTitle);
  if (!match) return std::nullopt;
  return WorkObjectFingerprint{"ticket", *match->groups[1], *match->groups[1], FingerprintSource::windowTitle};
}

std::optional<WorkObjectFingerprint> EditorWorkspaceTitlePack::extract(const FingerprintInput& input) const {
  std::optional<std::string> title = presentTitle(input);
  if (!title) return std::nullopt;
  EditorFamily family = editorFamily(input);
  if (family == EditorFamily::none) return std::nullopt;
  std::vector<std::string> segments = splitTitleSegments(*title);
  std::optional<std::string> candidate;
  if (family == EditorFamily::vsCode && segments.size() >= 3) candidate = segments[segments.size() - 2];
  if (family == EditorFamily::jetBrains && segments.size() >= 2 && !looksLikeFileName(segments.front())) {
    candidate = segments.front();
  }
  if (!candidate) return std::nullopt;
  std::optional<std::string> base = repoBaseName(*candidate);
  if (!base) return std::nullopt;
  return WorkObjectFingerprint{"repo", normalizeRepoName(*base), *base, FingerprintSource::windowTitle};
}

std::optional<WorkObjectFingerprint> TerminalWorkdirTitlePack::extract(const FingerprintInput& input) const {
  std::optional<std::string> title = presentTitle(input);
  if (!title || !applicationIsOneOf(input, kTerminals)) return std::nullopt;
  std::optional<std::string> repository;
  for (const std::string& segment : splitTitleSegments(*title)) {
    repository = repoFromPath(segment);
    if (repository) break;
  }
  if (!repository) return std::nullopt;
  static const RegularExpression branch("\\(([\\w./+-]+)\\)");
  std::string label = *repository;
  if (std::optional<RegexMatch> found = branch.firstMatch(trimmed(*title))) label += " (" + *found->groups[1] + ")";
  return WorkObjectFingerprint{"repo", normalizeRepoName(*repository), label, FingerprintSource::windowTitle};
}

std::optional<WorkObjectFingerprint> DocumentTitlePack::extract(const FingerprintInput& input) const {
  static const RegularExpression separator(std::string(kWhiteSpaceClass) + "+[—\\-|·]" +
                                           std::string(kWhiteSpaceClass) + "+");
  static const RegularExpression fileName("^([^/\\\\:*?\"<>|]+\\.([A-Za-z0-9]+))$");
  if (!input.windowTitle) return std::nullopt;
  for (const std::string& part : splitTrimmed(*input.windowTitle, separator)) {
    std::optional<RegexMatch> match = fileName.firstMatch(part);
    if (!match) continue;
    std::string extension = lowerCased(part.substr(part.rfind('.') + 1));
    if (!listed(kDocumentExtensions, extension)) continue;
    return WorkObjectFingerprint{"document", lowerCased(part), part, FingerprintSource::windowTitle};
  }
  return std::nullopt;
}

std::optional<WorkObjectFingerprint> BrowserTitleSitePack::extract(const FingerprintInput& input) const {
  std::optional<std::string> title = presentTitle(input);
  if (!title || !applicationIsOneOf(input, kBrowsers)) return std::nullopt;
  std::vector<std::string> segments = splitTitleSegments(*title);
  if (segments.empty()) return std::nullopt;
  if (segments.size() >= 2 && isBrowserName(segments.back())) segments.pop_back();
  static const RegularExpression separator(std::string(kWhiteSpaceClass) + "[|·/]" + std::string(kWhiteSpaceClass));
  std::vector<std::string> parts = splitTrimmed(segments.back(), separator);
  if (parts.empty()) return std::nullopt;
  const std::string& part = parts.back();
  if (!isPlausibleBrand(part) || isBrowserName(part)) return std::nullopt;
  std::string key = siteKey(part);
  if (key.empty()) return std::nullopt;
  return WorkObjectFingerprint{"site", key, part, FingerprintSource::windowTitle};
}

std::optional<WorkObjectFingerprint> AppFallbackPack::extract(const FingerprintInput& input) const {
  const std::optional<std::string>& base = input.appId ? input.appId : input.appName;
  if (!base) return std::nullopt;
  std::string key = *base;
  if (input.workspaceId) key += "|" + *input.workspaceId;
  std::string label = input.appName ? *input.appName : *input.appId;
  return WorkObjectFingerprint{"app", key, label,
                               input.workspaceId ? FingerprintSource::workspace : FingerprintSource::app};
}

}  // namespace qv::tracking
