#include "quillvane/services/autotracking/review/suggestion_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillvane/services/autotracking/review/review_test_support.h"

namespace qv::autotracking {
namespace {

// The goldens were computed once, outside this code base, with Python's
// uuid.uuid5(uuid.NAMESPACE_URL, name) and keys from json.dumps(...,
// separators=(",", ":"), ensure_ascii=False). A change here orphans every
// stored decision: regenerate nothing, mend the code.
nlohmann::json goldens() {
  static const nlohmann::json rows =
      nlohmann::json::parse(review_test::readText(review_test::testdata("suggestion_identity_goldens.json")));
  return rows;
}

std::optional<std::string> optionalText(const nlohmann::json& row, const char* key) {
  if (row.at(key).is_null()) return std::nullopt;
  return row.at(key).get<std::string>();
}

Instant instant(const nlohmann::json& row, const char* key) { return Instant::fromMicros(row.at(key).get<std::int64_t>()); }

TEST(SuggestionIdentityGolden, EveryNameTemplateGivesTheIndependentlyComputedId) {
  int checked = 0;
  for (const nlohmann::json& row : goldens()) {
    const std::string kind = row.at("kind");
    SCOPED_TRACE(row.at("label").get<std::string>());
    if (kind == "owner") {
      const std::string key = autotrackingReviewOwnershipKey(
          row.at("profileId"), row.at("interpretation"), instant(row, "start"), optionalText(row, "operationId"),
          optionalText(row, "sessionId"), optionalText(row, "anchor"));
      EXPECT_EQ(key, row.at("key").get<std::string>());
      EXPECT_EQ(autotrackingReviewOwnerId(key), row.at("id").get<std::string>());
    } else if (kind == "running") {
      EXPECT_EQ(autotrackingRunningSuggestionId(row.at("profileId"), row.at("sessionId"), instant(row, "start")),
                row.at("id").get<std::string>());
    } else if (kind == "postDismissal") {
      EXPECT_EQ(autotrackingPostDismissalSuggestionId(row.at("profileId"), row.at("sessionId"),
                                                      instant(row, "pieceStart"), instant(row, "remainderStart"),
                                                      optionalText(row, "scope")),
                row.at("id").get<std::string>());
    } else {
      ASSERT_EQ(kind, "residual");
      std::optional<Instant> marker;
      if (!row.at("endMarker").is_null()) marker = instant(row, "endMarker");
      const std::string id = autotrackingReviewResidualId(row.at("ownershipKey"), instant(row, "start"), marker);
      EXPECT_EQ(id, row.at("id").get<std::string>());
      EXPECT_EQ(autotrackingKeptRecordOwnershipKey(row.at("ownershipKey"), id), row.at("recordKey").get<std::string>());
    }
    ++checked;
  }
  // Each template at least once: owner (4, 5 and 6 elements), running,
  // post-dismissal with and without scope, residual by end, cut and natural end.
  EXPECT_GE(checked, 19);
}

TEST(SuggestionIdentityGolden, KeysWriteTheInterpretationAsOneEscapedString) {
  const std::string key = autotrackingReviewOwnershipKey("p", "{\"a\":\"é\\\t\"}", Instant::fromMicros(-1),
                                                         std::nullopt, std::string("s"), std::string("e"));
  EXPECT_EQ(key, "[\"p\",\"{\\\"a\\\":\\\"é\\\\\\t\\\"}\",-1,null,\"s\",[\"rawSource\",\"e\"]]");
}

TEST(SuggestionIdentityGolden, IdsAreLowerCaseVersionFiveOfTheUrlNameSpace) {
  const std::string id = autotrackingReviewOwnerId("[]");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
}

}  // namespace
}  // namespace qv::autotracking
