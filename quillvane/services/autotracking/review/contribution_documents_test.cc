#include "quillvane/services/autotracking/review/contribution_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_test_support.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

AutotrackingContributionOperation readOperation(const std::string& text) {
  return AutotrackingContributionOperation::fromJson(parseReviewJson(text));
}

AutotrackingContributionOperation acceptOperation() {
  return {.operationId = "accept-epoch-1",
          .kind = AutotrackingContributionOperationKind::accept,
          .sourceSuggestionIds = {"s-1"},
          .resultSuggestionIds = {"s-1"},
          .sourceStartAt = clock(10, 0),
          .sourceEndAt = clock(10, 30),
          .sourceWindows = {{clock(10, 0), clock(10, 30)}}};
}

TEST(AutotrackingContributionOperationDocument, MinimalOperationHasExactlyNineMembers) {
  EXPECT_EQ(encodeReviewJson(acceptOperation().toJson()),
            R"({"version":3,"operationId":"accept-epoch-1","kind":"accept","sourceSuggestionIds":["s-1"],)"
            R"("resultSuggestionIds":["s-1"],"sourceStartAt":"2025-03-04T10:00:00.000Z",)"
            R"("sourceEndAt":"2025-03-04T10:30:00.000Z",)"
            R"("sourceWindows":[{"startAt":"2025-03-04T10:00:00.000Z","endAt":"2025-03-04T10:30:00.000Z"}],)"
            R"("resultWindows":[]})");
}

TEST(AutotrackingContributionOperationDocument, OptionalMembersFollowInOrderAndRoundTrip) {
  AutotrackingContributionOperation split = acceptOperation();
  split.operationId = "split-1";
  split.kind = AutotrackingContributionOperationKind::split;
  split.resultSuggestionIds = {"s-2", "s-3"};
  split.resultWindows = {{clock(10, 0), clock(10, 10)}, {clock(10, 10), clock(10, 30)}};
  split.reviewInterpretation = "balanced";
  split.splitSource = suggestion("session-1", clock(10, 0), clock(10, 30));
  split.sourceCoverage = {captured("e1", clock(10, 0), clock(10, 30))};
  split.sourceOperationIds = {"accept-epoch-0"};
  std::string text = encodeReviewJson(split.toJson());
  std::vector<std::string> order;
  Json written = parseReviewJson(text);
  for (const auto& member : written.items()) order.push_back(member.key());
  EXPECT_EQ(order, (std::vector<std::string>{"version", "operationId", "kind", "sourceSuggestionIds",
                                             "resultSuggestionIds", "sourceStartAt", "sourceEndAt", "sourceWindows",
                                             "resultWindows", "reviewInterpretation", "splitSource",
                                             "sourceCoverage", "sourceOperationIds"}));
  EXPECT_EQ(encodeReviewJson(readOperation(text).toJson()), text);
}

TEST(AutotrackingContributionOperationDocument, ReadsVersionsOneToThreeAndRefusesOthers) {
  const std::string body =
      R"("operationId":"merge-1","kind":"merge","sourceSuggestionIds":["a","b"],"resultSuggestionIds":["a"],)"
      R"("sourceStartAt":"2025-03-04T10:00:00Z","sourceEndAt":"2025-03-04T10:30:00Z"})";
  for (const char* version : {R"({"version":1,)", R"({"version":2,)", R"({"version":3,)"}) {
    AutotrackingContributionOperation operation = readOperation(version + body);
    EXPECT_EQ(operation.kind, AutotrackingContributionOperationKind::merge);
    EXPECT_TRUE(operation.sourceWindows.empty());
    EXPECT_TRUE(operation.resultWindows.empty());
    EXPECT_EQ(operation.sourceSuggestionIds, (std::vector<std::string>{"a", "b"}));
  }
  for (const char* version : {R"({"version":4,)", R"({)", R"({"version":"3",)", R"({"version":null,)"}) {
    try {
      readOperation(version + body);
      FAIL() << "read " << version;
    } catch (const tracking::FormatError& error) {
      EXPECT_STREQ(error.what(), "Unsupported contribution operation.");
    }
  }
}

TEST(AutotrackingContributionOperationDocument, KindMustNameAKind) {
  auto withKind = [](const std::string& kind) {
    return R"({"version":3,"operationId":"x","kind":")" + kind +
           R"(","sourceSuggestionIds":[],"resultSuggestionIds":[],"sourceStartAt":"2025-03-04T10:00:00Z",)"
           R"("sourceEndAt":"2025-03-04T10:30:00Z"})";
  };
  EXPECT_THROW(readOperation(withKind("exclude")), tracking::ArgumentError);
  EXPECT_EQ(readOperation(withKind("excludeRemovedTime")).kind,
            AutotrackingContributionOperationKind::excludeRemovedTime);
  EXPECT_EQ(readOperation(withKind("deleteResult")).kind, AutotrackingContributionOperationKind::deleteResult);
}

TEST(AutotrackingContributionOperationDocument, RequiredListsMustBeListsOfText) {
  EXPECT_THROW(readOperation(R"({"version":3,"operationId":"x","kind":"accept","sourceSuggestionIds":["a",1],)"
                             R"("resultSuggestionIds":[],"sourceStartAt":"2025-03-04T10:00:00Z",)"
                             R"("sourceEndAt":"2025-03-04T10:30:00Z"})"),
               tracking::TypeError);
  EXPECT_THROW(readOperation(R"({"version":3,"operationId":"x","kind":"accept","sourceSuggestionIds":["a"],)"
                             R"("sourceStartAt":"2025-03-04T10:00:00Z","sourceEndAt":"2025-03-04T10:30:00Z"})"),
               tracking::TypeError);
}

constexpr const char* kCuration =
    R"({"correctionId":"corr-1","suggestionId":"s-1","sessionId":"session-1","constituentId":"c-1",)"
    R"("operationId":"count_as_break","durationMicros":600000000,"sourceStartAt":"2025-03-04T10:00:00.000Z",)"
    R"("sourceEndAt":"2025-03-04T10:10:00.000Z","destinationLabel":null})";

TEST(AutotrackingStoredActivityCurationDocument, NullDestinationLabelRoundTrips) {
  AutotrackingStoredActivityCuration curation = AutotrackingStoredActivityCuration::fromJson(parseReviewJson(kCuration));
  EXPECT_FALSE(curation.destinationLabel.has_value());
  EXPECT_EQ(curation.duration, std::chrono::minutes(10));
  EXPECT_EQ(encodeReviewJson(curation.toJson()), kCuration);
  curation.destinationLabel = "Lunch";
  EXPECT_EQ(AutotrackingStoredActivityCuration::fromJson(curation.toJson()), curation);
}

TEST(AutotrackingStoredActivityCurationDocument, EveryMemberButTheLabelIsRequired) {
  Json document = parseReviewJson(kCuration);
  for (const char* key : {"durationMicros", "correctionId", "sourceEndAt", "operationId"}) {
    Json missing = document;
    missing.erase(key);
    EXPECT_THROW(AutotrackingStoredActivityCuration::fromJson(missing), tracking::TypeError) << key;
  }
}

}  // namespace
}  // namespace qv::autotracking
