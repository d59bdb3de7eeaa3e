#include "quillvane_autotracking/pattern_contribution_public_suffix.h"

#include <glib.h>

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/text/unicode_case.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

struct PublicSuffixRules {
  std::unordered_set<std::string> normal;
  std::unordered_set<std::string> wildcardParents;  // "*.ck" is kept as "ck"
  std::unordered_set<std::string> exceptions;       // "!www.ck" as "www.ck"
};

std::mutex rules_mutex;
std::shared_ptr<const PublicSuffixRules> installed_rules;

std::shared_ptr<const PublicSuffixRules> currentRules() {
  std::lock_guard lock(rules_mutex);
  return installed_rules;
}

std::vector<std::string> splitLabels(std::string_view host) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    labels.emplace_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Every non-ASCII label as "xn--" + its bootstring form; none when a label
// cannot be encoded.
std::optional<std::string> asciiHost(std::string_view host) {
  std::string ascii;
  bool first = true;
  for (const std::string& label : splitLabels(host)) {
    if (!first) ascii += '.';
    first = false;
    if (isAscii(label)) {
      ascii += label;
      continue;
    }
    std::optional<std::string> encoded = punycodeEncode(label);
    if (!encoded) return std::nullopt;
    ascii += "xn--" + *encoded;
  }
  return ascii;
}

std::string joinFrom(const std::vector<std::string>& labels, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < labels.size(); ++i) {
    if (i > from) joined += '.';
    joined += labels[i];
  }
  return joined;
}

// The longest public suffix some rule of the list gives the host; an
// exception rule wins over the wildcard it carves out of.
std::optional<std::size_t> publicSuffixStart(const PublicSuffixRules& rules, const std::vector<std::string>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string candidate = joinFrom(labels, i);
    if (rules.exceptions.contains(candidate)) return i + 1;
    if (rules.normal.contains(candidate)) return i;
    if (i + 1 < labels.size() && rules.wildcardParents.contains(joinFrom(labels, i + 1))) return i;
  }
  return std::nullopt;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

// Throws tracking::FormatError when the text is no URL GLib can read.
std::optional<ParsedUrl> parseAbsolute(const std::string& text, bool throwOnError) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NON_DNS, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "Invalid URL";
    g_clear_error(&error);
    if (throwOnError) throw tracking::FormatError(message);
    return std::nullopt;
  }
  ParsedUrl parsed{g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "", g_uri_get_host(uri) ? g_uri_get_host(uri) : ""};
  g_uri_unref(uri);
  return parsed;
}

bool hasSurroundingWhiteSpace(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  const char* last = g_utf8_find_prev_char(text.data(), text.data() + text.size());
  return g_unichar_isspace(g_utf8_get_char(text.data())) || (last != nullptr && g_unichar_isspace(g_utf8_get_char(last)));
}

}  // namespace

void initializePatternContributionPublicSuffixRules(std::string_view listText) {
  auto rules = std::make_shared<PublicSuffixRules>();
  std::size_t start = 0;
  while (start < listText.size()) {
    std::size_t end = listText.find('\n', start);
    if (end == std::string_view::npos) end = listText.size();
    std::string_view line = listText.substr(start, end - start);
    start = end + 1;
    const std::size_t tokenStart = line.find_first_not_of(" \t\r");
    if (tokenStart == std::string_view::npos || line.substr(tokenStart).starts_with("//")) continue;
    line = line.substr(tokenStart);
    std::string rule = toLowerUnicode(line.substr(0, line.find_first_of(" \t\r")));
    const bool exception = rule.starts_with("!");
    const bool wildcard = rule.starts_with("*.");
    if (exception) rule.erase(0, 1);
    if (wildcard) rule.erase(0, 2);
    std::optional<std::string> ascii = asciiHost(rule);
    if (!ascii || ascii->empty()) continue;
    (exception ? rules->exceptions : wildcard ? rules->wildcardParents : rules->normal).insert(std::move(*ascii));
  }
  std::lock_guard lock(rules_mutex);
  installed_rules = std::move(rules);
}

std::optional<std::string> publicRegistrableDomain(const std::optional<std::string>& url) {
  const std::shared_ptr<const PublicSuffixRules> rules = currentRules();
  if (!rules) throw tracking::StateError(kPublicSuffixRulesMissingMessage);
  if (!url || url->empty() || hasSurroundingWhiteSpace(*url)) return std::nullopt;
  std::optional<ParsedUrl> parsed = parseAbsolute(*url, false);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  if (!g_utf8_validate(parsed->host.data(), static_cast<gssize>(parsed->host.size()), nullptr)) return std::nullopt;

  const std::string scheme = toLowerUnicode(parsed->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string host = toLowerUnicode(parsed->host);
  if (host == "localhost" || host.find('.') == std::string::npos) return std::nullopt;
  std::optional<ParsedUrl> reparsed = parseAbsolute("http://" + host, true);
  if (reparsed->host.empty()) return std::nullopt;

  const std::optional<std::string> ascii = asciiHost(host);
  if (!ascii) return std::nullopt;
  const std::vector<std::string> labels = splitLabels(*ascii);
  const std::optional<std::size_t> suffix = publicSuffixStart(*rules, labels);
  if (!suffix || *suffix == 0 || *suffix > labels.size()) return std::nullopt;
  std::string domain = joinFrom(labels, *suffix - 1);
  if (domain.size() > 253) return std::nullopt;
  return domain;
}

std::optional<std::string> punycodeEncode(std::string_view utf8Label) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                          kInitialN = 128;
  if (!g_utf8_validate(utf8Label.data(), static_cast<gssize>(utf8Label.size()), nullptr)) return std::nullopt;
  std::vector<std::uint32_t> input;
  for (const char* p = utf8Label.data(); p < utf8Label.data() + utf8Label.size(); p = g_utf8_next_char(p)) {
    input.push_back(g_utf8_get_char(p));
  }
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };

  std::string output;
  for (std::uint32_t c : input) {
    if (c < 0x80) output += static_cast<char>(c);
  }
  const std::size_t basic = output.size();
  std::size_t handled = basic;
  if (basic > 0) output += '-';
  std::uint64_t n = kInitialN, delta = 0;
  std::uint32_t bias = kInitialBias;
  constexpr std::uint64_t kLimit = 0xFFFFFFFFu;
  while (handled < input.size()) {
    std::uint64_t m = kLimit;
    for (std::uint32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    if (delta > kLimit) return std::nullopt;
    n = m;
    for (std::uint32_t c : input) {
      if (c < n && ++delta > kLimit) return std::nullopt;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        output += digit(static_cast<std::uint32_t>(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      output += digit(static_cast<std::uint32_t>(q));
      bias = adapt(static_cast<std::uint32_t>(delta), static_cast<std::uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

}  // namespace qv::autotracking
