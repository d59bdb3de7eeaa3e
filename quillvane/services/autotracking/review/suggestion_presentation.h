// What a suggestion shows the user: its title and description, made from a
// draft's machine-made description, its task key and its local provenance,
// and the titles the system itself would generate for a provenance, so that
// the review can tell a title the user has not edited. Pure functions; a
// provenance that is not a JSON object leaves descriptions as they are and
// generates no titles.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace qv::autotracking {

// The description shown with its curation evidence types named by their
// labels; unchanged unless the provenance recorded this very description
// with an evidence summary that it contains.
std::string autotrackingSuggestionDescriptionForPresentation(const std::string& description,
                                                             const std::string& localProvenance);

// The trimmed shown description, carrying the task key as "<key>@" unless it
// already starts with it. The review source calls it for every draft.
std::string autotrackingSuggestionTitleForPresentation(const std::string& description,
                                                       const std::string& localProvenance,
                                                       const std::optional<std::string>& taskKey);

// The title autotrackingSuggestionTitleForPresentation gives a draft whose
// provenance the draft builder wrote: it records the draft's own
// description and its session's evidence summary, so they are taken from
// the draft and the session instead of decoding the provenance, which lists
// every span of a long session.
std::string autotrackingSuggestionTitleOfDraftMembers(const std::string& description,
                                                     const std::optional<std::string>& sessionEvidenceSummary,
                                                     const std::optional<std::string>& taskKey);

// The titles a draft of this provenance was or would be shown with: none,
// one, or the raw and the shown description (each with the inferred task
// key).
std::set<std::string> autotrackingGeneratedSuggestionTitles(const std::string& localProvenance);

// An evidence type as shown: a curation mark by its operation's label, any
// other type as it is.
std::string autotrackingPresentedEvidenceType(const std::string& evidenceType);

}  // namespace qv::autotracking
