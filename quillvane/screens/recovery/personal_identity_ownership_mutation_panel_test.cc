// Which local identities the identity repair panel offers: every one of the
// six conditions alone keeps an alias out, including combinations the
// server's reader refuses today (history with no record), so the rule does
// not lean on the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/screens/recovery/personal_identity_ownership_mutation_panel.h"

namespace qv::recovery_screens {
namespace {

using recovery::PersonalIdentityOwnershipAliasResult;

PersonalIdentityOwnershipAliasResult bindable(std::string aliasId) {
  PersonalIdentityOwnershipAliasResult result;
  result.aliasId = std::move(aliasId);
  result.clientNominated = true;
  result.classification = "unassigned_no_personal_history";
  result.safeAction = "collect_source_package_proof";
  return result;
}

TEST(IdentityPanel, EachOfTheSixConditionsAloneKeepsAnAliasOut) {
  struct Case {
    const char* name;
    void (*spoil)(PersonalIdentityOwnershipAliasResult&);
  };
  const Case cases[] = {
      {"not nominated by this device", [](PersonalIdentityOwnershipAliasResult& r) { r.clientNominated = false; }},
      {"another classification",
       [](PersonalIdentityOwnershipAliasResult& r) { r.classification = "unassigned_with_personal_history"; }},
      {"another safe action", [](PersonalIdentityOwnershipAliasResult& r) { r.safeAction = "seek_operator_help"; }},
      {"history present with no record", [](PersonalIdentityOwnershipAliasResult& r) { r.personalHistoryPresent = true; }},
      {"a record", [](PersonalIdentityOwnershipAliasResult& r) { r.recordCount = 1; }},
      {"a tombstone", [](PersonalIdentityOwnershipAliasResult& r) { r.tombstoneCount = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersonalIdentityOwnershipAliasResult spoiled = bindable("u2");
    c.spoil(spoiled);
    EXPECT_EQ(eligibleIdentityAliases({bindable("u1"), spoiled, bindable("u3")}),
              (std::vector<std::string>{"u1", "u3"}));
  }
}

TEST(IdentityPanel, TheOfferKeepsTheServersOrder) {
  EXPECT_EQ(eligibleIdentityAliases({bindable("u9"), bindable("u1"), bindable("u5")}),
            (std::vector<std::string>{"u9", "u1", "u5"}));
  EXPECT_TRUE(eligibleIdentityAliases({}).empty());
}

}  // namespace
}  // namespace qv::recovery_screens
