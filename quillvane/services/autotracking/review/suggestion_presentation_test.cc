#include "quillvane/services/autotracking/review/suggestion_presentation.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::autotracking {
namespace {

std::string provenance(const std::string& description, const std::string& summary,
                       std::optional<std::string> taskKey = std::nullopt) {
  nlohmann::json json = {{"description", description}, {"sourceSessionEvidenceSummary", summary}};
  if (taskKey) json["inferredTaskKey"] = *taskKey;
  return json.dump();
}

const std::string kCurated = "Editing in Editor (quillvane.activity_curation.count_as_break, window)";
const std::string kCuratedSummary = "quillvane.activity_curation.count_as_break, window";

struct TitleCase {
  const char* name;
  std::string description;
  std::string provenance;
  std::optional<std::string> taskKey;
  std::string title;
};

class SuggestionTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(SuggestionTitle, IsTheShownDescriptionWithItsTaskKey) {
  const TitleCase& row = GetParam();
  EXPECT_EQ(autotrackingSuggestionTitleForPresentation(row.description, row.provenance, row.taskKey), row.title);
}

INSTANTIATE_TEST_SUITE_P(
    Presentation, SuggestionTitle,
    ::testing::Values(
        TitleCase{"CurationMarkShownByItsLabel", kCurated, provenance(kCurated, kCuratedSummary), std::nullopt,
                  "Editing in Editor (Mark its time as a break, window)"},
        TitleCase{"EveryLabel", "Work (quillvane.activity_curation.count_time_only,quillvane.activity_curation.exclude_entirely)",
                  provenance("Work (quillvane.activity_curation.count_time_only,quillvane.activity_curation.exclude_entirely)",
                             "quillvane.activity_curation.count_time_only,quillvane.activity_curation.exclude_entirely"),
                  std::nullopt, "Work (Keep its time as work, Remove its time too)"},
        TitleCase{"UnknownOperation", "Mail (quillvane.activity_curation.unknown_op)",
                  provenance("Mail (quillvane.activity_curation.unknown_op)", "quillvane.activity_curation.unknown_op"),
                  std::nullopt, "Mail (Privacy treatment applied)"},
        TitleCase{"EmptyPartsDroppedAndOnlyTheFirstOccurrenceReplaced", "a, ,quillvane.activity_curation.count_as_break a, ,quillvane.activity_curation.count_as_break",
                  provenance("a, ,quillvane.activity_curation.count_as_break a, ,quillvane.activity_curation.count_as_break",
                             "a, ,quillvane.activity_curation.count_as_break"),
                  std::nullopt, "a, Mark its time as a break a, ,quillvane.activity_curation.count_as_break"},
        TitleCase{"SummaryNotInTheDescription", "Editing in Editor", provenance("Editing in Editor", kCuratedSummary),
                  std::nullopt, "Editing in Editor"},
        TitleCase{"ProvenanceOfAnotherDescription", kCurated, provenance("Something else", kCuratedSummary),
                  std::nullopt, kCurated},
        TitleCase{"BlankSummary", "Review  ", provenance("Review  ", "  "), std::nullopt, "Review"},
        TitleCase{"SummaryAlreadyPresentable", "Mail (window, app)", provenance("Mail (window, app)", "window, app"),
                  std::nullopt, "Mail (window, app)"},
        TitleCase{"NotJson", kCurated, "{not json", std::nullopt, kCurated},
        TitleCase{"JsonArray", kCurated, "[\"description\"]", std::nullopt, kCurated},
        TitleCase{"SummaryOfAnotherType", kCurated, nlohmann::json({{"description", kCurated}, {"sourceSessionEvidenceSummary", 7}}).dump(),
                  std::nullopt, kCurated},
        TitleCase{"TaskKeyAlreadyThere", "ABC-1@Fix login", "{}", "ABC-1", "ABC-1@Fix login"},
        TitleCase{"TaskKeyAdded", "Fix login", "{}", " ABC-1 ", "ABC-1@Fix login"},
        TitleCase{"BlankTaskKey", "Fix login", "{}", "  ", "Fix login"},
        TitleCase{"NoTaskKey", "  Fix login\t", "{}", std::nullopt, "Fix login"},
        TitleCase{"TrimmedBeforeTheKey", "\u00a0Fix login ", "{}", "ABC-1", "ABC-1@Fix login"}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

TEST(SuggestionPresentation, DescriptionIsShownUntrimmed) {
  const std::string description = " " + kCurated + " ";
  EXPECT_EQ(autotrackingSuggestionDescriptionForPresentation(description, provenance(description, kCuratedSummary)),
            " Editing in Editor (Mark its time as a break, window) ");
}

TEST(SuggestionPresentation, EvidenceTypesWithoutThePrefixAreShownAsTheyAre) {
  EXPECT_EQ(autotrackingPresentedEvidenceType("window"), "window");
  EXPECT_EQ(autotrackingPresentedEvidenceType("quillvane.activity_curation.count_time_only"), "Keep its time as work");
  EXPECT_EQ(autotrackingPresentedEvidenceType("quillvane.activity_curation."), "Privacy treatment applied");
}

struct GeneratedCase {
  const char* name;
  std::string provenance;
  std::set<std::string> titles;
};

class GeneratedTitles : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedTitles, AreTheRawAndTheShownDescription) {
  EXPECT_EQ(autotrackingGeneratedSuggestionTitles(GetParam().provenance), GetParam().titles);
}

INSTANTIATE_TEST_SUITE_P(
    Presentation, GeneratedTitles,
    ::testing::Values(
        GeneratedCase{"OneWithoutTaskKey", provenance("Review", ""), {"Review"}},
        GeneratedCase{"TwoWhenTheSummaryIsShownOtherwise", provenance(kCurated, kCuratedSummary, "QV-9"),
                      {"QV-9@" + kCurated, "QV-9@Editing in Editor (Mark its time as a break, window)"}},
        GeneratedCase{"TaskKeyOfAnotherTypeIsNone",
                      nlohmann::json({{"description", " Review "}, {"inferredTaskKey", 5}}).dump(), {"Review"}},
        GeneratedCase{"BlankDescription", provenance(" \n", ""), {}},
        GeneratedCase{"DescriptionOfAnotherType", nlohmann::json({{"description", 1}}).dump(), {}},
        GeneratedCase{"NotJson", "nope", {}},
        GeneratedCase{"JsonArray", "[1,2]", {}}),
    [](const ::testing::TestParamInfo<GeneratedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::autotracking
