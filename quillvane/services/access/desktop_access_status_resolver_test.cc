// Both verdicts of the data-access screen as tables of evidence.
#include "quillvane/services/access/desktop_access_status_resolver.h"

#include <gtest/gtest.h>

namespace qv::access {
namespace {

constexpr char kLatest[] = "tk-2";
constexpr char kOlder[] = "tk-1";

TEST(DesktopAccessResolver, TeamAccessFollowsTheFirstMissingPieceOfEvidence) {
  struct Case {
    const char* name;
    DesktopTeamAccessEvidence evidence;
    DesktopTeamAccessStatus expected;
  };
  const Case cases[] = {
      {"no TK on the server", {std::nullopt, std::nullopt, true, true, true}, DesktopTeamAccessStatus::notSetUp},
      {"no member wrap", {kLatest, kLatest, false, false, true}, DesktopTeamAccessStatus::adminGrantNeeded},
      {"no active data key", {kLatest, kLatest, false, true, false}, DesktopTeamAccessStatus::repairNeeded},
      {"the latest here", {kLatest, kLatest, false, true, true}, DesktopTeamAccessStatus::ready},
      {"an older one here", {kLatest, std::nullopt, true, true, true}, DesktopTeamAccessStatus::olderAccessAvailable},
      {"another one resolved", {kLatest, kOlder, true, true, true}, DesktopTeamAccessStatus::olderAccessAvailable},
      {"none here", {kLatest, std::nullopt, false, true, true}, DesktopTeamAccessStatus::locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktopTeamAccessStatusName(DesktopAccessStatusResolver::resolveTeam(c.evidence)),
              desktopTeamAccessStatusName(c.expected));
  }
}

TEST(DesktopAccessResolver, PersonalAccessWithoutTheServerTrustsOnlyTheLocalUmk) {
  struct Case {
    const char* name;
    DesktopPersonalAccessEvidence evidence;
    DesktopPersonalAccessStatus expected;
  };
  const Case cases[] = {
      {"unreachable, a UMK here", {false, std::nullopt, "umk-1", false, false, false},
       DesktopPersonalAccessStatus::availableOnDevice},
      {"unreachable, none here", {false, "umk-1", std::nullopt, false, true, true},
       DesktopPersonalAccessStatus::unavailable},
      {"nothing on the server", {true, std::nullopt, "umk-1", false, false, false},
       DesktopPersonalAccessStatus::notSetUp},
      {"no current key pair", {true, "umk-2", "umk-2", false, true, false}, DesktopPersonalAccessStatus::finishSetup},
      {"the latest here", {true, "umk-2", "umk-2", false, true, true}, DesktopPersonalAccessStatus::ready},
      {"an older one here", {true, "umk-2", "umk-1", true, true, true},
       DesktopPersonalAccessStatus::olderAccessAvailable},
      {"none here, a method to unlock", {true, "umk-2", std::nullopt, false, true, true},
       DesktopPersonalAccessStatus::locked},
      {"none here, nothing to unlock with", {true, "umk-2", std::nullopt, false, false, true},
       DesktopPersonalAccessStatus::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktopPersonalAccessStatusName(DesktopAccessStatusResolver::resolvePersonal(c.evidence)),
              desktopPersonalAccessStatusName(c.expected));
  }
}

}  // namespace
}  // namespace qv::access
