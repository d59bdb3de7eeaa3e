// How the access-method screens name targets, states and methods, and what
// the add dialog lets through.
#include "quillvane/screens/encryption_settings/access_method_texts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quillvane/screens/encryption_settings/access_method_prompts.h"

namespace qv::encryption_settings {
namespace {

using access::PersonalAccessMethod;
using access::PersonalAccessMethodType;
using crypto::AccessMethodTargetState;

PersonalAccessMethod methodOf(const std::string& wrapType, nlohmann::ordered_json metadata,
                              std::optional<crypto::RecordTime> createdAt) {
  PersonalAccessMethod method;
  method.record.wrapId = "0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40";
  method.record.wrapType = wrapType;
  method.record.metadata = std::move(metadata);
  method.record.createdAt = createdAt;
  method.isCurrent = true;
  return method;
}

TEST(AccessMethodTexts, TargetsHaveAListNameAndASentenceName) {
  struct Case {
    const char* target;
    const char* name;
    const char* sentence;
  } cases[] = {
      {"http", "Account", "the account"},
      {"filesystem", "Filesystem", "the filesystem"},
      {"local", "This device", "this device"},
      {"elsewhere", "This device", "this device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accessMethodTargetName(c.target), c.name) << c.target;
    EXPECT_EQ(accessMethodTargetSentenceName(c.target), c.sentence) << c.target;
  }
}

TEST(AccessMethodTexts, EveryTargetStateHasItsLabel) {
  struct Case {
    AccessMethodTargetState state;
    const char* label;
  } cases[] = {
      {AccessMethodTargetState::localOnly, "Available on this device"},
      {AccessMethodTargetState::publicationPending, "Saving pending"},
      {AccessMethodTargetState::publishedReadBackVerified, "Saved \u00B7 verification needed"},
      {AccessMethodTargetState::unlockPortabilityVerified, "Unlock verified"},
      {AccessMethodTargetState::failed, "Failed \u00B7 retry available"},
      {AccessMethodTargetState::removed, "Removed"},
      {AccessMethodTargetState::legacyBlocked, "Legacy \u00B7 read-only"},
  };
  for (const Case& c : cases) EXPECT_EQ(accessMethodTargetStateLabel(c.state), c.label);
}

TEST(AccessMethodTexts, TheDescriptionGivesTypeLabelAndLocalCreationDate) {
  setenv("TZ", "Pacific/Auckland", 1);
  tzset();
  // 2026-03-04 11:30 UTC is already the 5th in Auckland.
  const crypto::RecordTime created = crypto::RecordTime::utcAt(Instant::fromMicros(1772623800LL * 1000000));
  struct Case {
    const char* name;
    std::string wrapType;
    nlohmann::ordered_json metadata;
    std::optional<crypto::RecordTime> createdAt;
    std::string description;
  } cases[] = {
      {"a labelled code", "recovery", {{"label", "  Work laptop "}}, created,
       "Access Code \u201CWork laptop\u201D, created 2026-03-05"},
      {"a password without a label", "recovery_password", {{"label", "   "}}, created, "Access Password, created 2026-03-05"},
      {"no creation time", "recovery", {{"label", 7}}, std::nullopt, "Access Code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accessMethodDescription(methodOf(c.wrapType, c.metadata, c.createdAt)), c.description) << c.name;
  }
  unsetenv("TZ");
  tzset();
}

TEST(AccessMethodTexts, TargetsAndOutcomesKeepTheirFixedOrders) {
  PersonalAccessMethod method = methodOf("recovery", nlohmann::ordered_json::object(), std::nullopt);
  for (const char* target : {"filesystem", "http", "local"}) {
    method.targetRecords[target] = method.record;
    method.targetStatuses[target] = {AccessMethodTargetState::publishedReadBackVerified, {}, std::nullopt};
  }
  method.targetStatuses["local"].state = AccessMethodTargetState::localOnly;
  EXPECT_EQ(accessMethodTargets(method), (std::vector<std::string>{"local", "http", "filesystem"}));
  EXPECT_EQ(accessMethodTargetLines(method),
            (std::vector<std::pair<std::string, std::string>>{{"This device", "Available on this device"},
                                                              {"Account", "Saved \u00B7 verification needed"},
                                                              {"Filesystem", "Saved \u00B7 verification needed"}}));
  access::PersonalAccessMethodRevokeResult result;
  result.targetOutcomes = {{"local", "retained_for_retry"}, {"filesystem", "failed"}, {"http", "removed"}};
  EXPECT_EQ(revokeOutcomeText(result), "http: removed, filesystem: failed, local: retained_for_retry");
}

TEST(AccessMethodDraftCheck, AnAccessPasswordMustBeGivenTwiceAndMeetTheMinimum) {
  struct Case {
    const char* name;
    std::string password;
    std::string confirmation;
    std::string problem;
  } cases[] = {
      {"empty", "", "", "Access Password is required."},
      {"blanks only", "   ", "   ", "Access Password is required."},
      {"13 code units", "Qwzrtplkjhg1!", "Qwzrtplkjhg1!",
       "Password does not meet minimum requirements. Too short: at least 14 characters required"},
      {"long but weak", "aaaaaaaaaaaaaa", "aaaaaaaaaaaaaa",
       "Password does not meet minimum requirements. Avoid repeating characters"},
      {"confirmation differs", "correct horse battery staple", "correct horse battery stapel",
       "Access Password confirmation does not match."},
  };
  for (const Case& c : cases) {
    auto checked = checkAccessMethodDraft(PersonalAccessMethodType::accessPassword, "label", c.password, c.confirmation);
    ASSERT_TRUE(std::holds_alternative<std::string>(checked)) << c.name;
    EXPECT_EQ(std::get<std::string>(checked), c.problem) << c.name;
  }
}

TEST(AccessMethodDraftCheck, TheDraftCarriesTheTrimmedPasswordAndTheLabelAsTyped) {
  auto checked = checkAccessMethodDraft(PersonalAccessMethodType::accessPassword, " mine ",
                                        "  correct horse battery staple ", "correct horse battery staple");
  ASSERT_TRUE(std::holds_alternative<AccessMethodDraft>(checked));
  const AccessMethodDraft& draft = std::get<AccessMethodDraft>(checked);
  EXPECT_EQ(draft.label, " mine ");
  ASSERT_TRUE(draft.password);
  EXPECT_EQ(draft.password->view(), "correct horse battery staple");

  auto code = checkAccessMethodDraft(PersonalAccessMethodType::accessCode, "", "ignored", "other");
  ASSERT_TRUE(std::holds_alternative<AccessMethodDraft>(code));
  EXPECT_FALSE(std::get<AccessMethodDraft>(code).password);
}

}  // namespace
}  // namespace qv::encryption_settings
