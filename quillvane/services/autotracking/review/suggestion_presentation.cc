#include "quillvane/services/autotracking/review/suggestion_presentation.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane_autotracking/activity_curation.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

constexpr std::string_view kCurationEvidencePrefix = "quillvane.activity_curation.";

std::string trimmed(std::string_view text) { return std::string(tracking::trimWhiteSpace(text)); }

// The members presentation reads; the rest (the session's whole
// provenance among them) is never built.
constexpr std::array<std::string_view, 3> kPresentedMembers = {"description", "sourceSessionEvidenceSummary",
                                                               "inferredTaskKey"};

// The provenance object with the presented members; none for text that is
// not JSON or not an object.
std::optional<nlohmann::json> decodeProvenance(const std::string& text) {
  const nlohmann::json::parser_callback_t presentedOnly = [](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json& parsed) {
    if (event != nlohmann::json::parse_event_t::key || depth != 1) return true;
    const std::string& key = parsed.get_ref<const std::string&>();
    return std::find(kPresentedMembers.begin(), kPresentedMembers.end(), key) != kPresentedMembers.end();
  };
  nlohmann::json decoded = nlohmann::json::parse(text, presentedOnly, false);
  if (!decoded.is_object()) return std::nullopt;
  return decoded;
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string titleWithTaskKey(const std::string& title, const std::optional<std::string>& taskKey) {
  if (!taskKey) return title;
  const std::string key = trimmed(*taskKey);
  if (key.empty() || title.starts_with(key + "@")) return title;
  return key + "@" + title;
}

std::vector<std::string> summaryParts(const std::string& summary) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = summary.find(',', from);
    std::string part = trimmed(std::string_view(summary).substr(from, comma - from));
    if (!part.empty()) parts.push_back(std::move(part));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return parts;
}

}  // namespace

std::string autotrackingPresentedEvidenceType(const std::string& evidenceType) {
  if (!evidenceType.starts_with(kCurationEvidencePrefix)) return evidenceType;
  try {
    return std::string(labelOf(parseActivityCurationOperation(evidenceType.substr(kCurationEvidencePrefix.size()))));
  } catch (const tracking::FormatError&) {
    return "Privacy treatment applied";
  }
}

namespace {

// The shown description from the members a provenance records.
std::string presentedDescription(const std::string& description, const std::optional<std::string>& recorded,
                                 const std::optional<std::string>& summary) {
  if (recorded != description || !summary || trimmed(*summary).empty()) return description;
  const std::size_t at = description.find(*summary);
  if (at == std::string::npos) return description;
  std::string joined;
  for (const std::string& part : summaryParts(*summary)) {
    joined += (joined.empty() ? "" : ", ") + autotrackingPresentedEvidenceType(part);
  }
  if (joined.empty() || joined == *summary) return description;
  return description.substr(0, at) + joined + description.substr(at + summary->size());
}

}  // namespace

std::string autotrackingSuggestionDescriptionForPresentation(const std::string& description,
                                                             const std::string& localProvenance) {
  const std::optional<nlohmann::json> provenance = decodeProvenance(localProvenance);
  if (!provenance) return description;
  return presentedDescription(description, textMember(*provenance, "description"),
                              textMember(*provenance, "sourceSessionEvidenceSummary"));
}

std::string autotrackingSuggestionTitleForPresentation(const std::string& description,
                                                       const std::string& localProvenance,
                                                       const std::optional<std::string>& taskKey) {
  return titleWithTaskKey(trimmed(autotrackingSuggestionDescriptionForPresentation(description, localProvenance)),
                          taskKey);
}

std::string autotrackingSuggestionTitleOfDraftMembers(const std::string& description,
                                                     const std::optional<std::string>& sessionEvidenceSummary,
                                                     const std::optional<std::string>& taskKey) {
  return titleWithTaskKey(trimmed(presentedDescription(description, description, sessionEvidenceSummary)), taskKey);
}

std::set<std::string> autotrackingGeneratedSuggestionTitles(const std::string& localProvenance) {
  const std::optional<nlohmann::json> provenance = decodeProvenance(localProvenance);
  if (!provenance) return {};
  const std::optional<std::string> description = textMember(*provenance, "description");
  if (!description || trimmed(*description).empty()) return {};
  const std::optional<std::string> taskKey = textMember(*provenance, "inferredTaskKey");
  return {titleWithTaskKey(trimmed(*description), taskKey),
          autotrackingSuggestionTitleForPresentation(*description, localProvenance, taskKey)};
}

}  // namespace qv::autotracking
