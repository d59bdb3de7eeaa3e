// The feedback prompt against a loopback campaign service, with the timer on
// virtual time and the wall clock faked: which launches ask, the 3 s
// coalescing, the 12-hour rule counted from the check before its request,
// the dialog's outcomes and the later notice, and the links it may open.
#include "quillvane/services/reachout/reachout_prompt_observer.h"

#include <gtest/gtest.h>

#include "quillvane/services/reachout/testing/reachout_world.h"

namespace qv {
namespace {

using test::FakeHttpResponse;
using test::ReachoutWorld;

AuthAuthenticated signedIn() {
  AuthAuthenticated state;
  state.id = "alice";
  state.email = "a@example.test";
  return state;
}

class ReachoutPrompt : public ::testing::Test {
 protected:
  // Launches up to the first that may prompt.
  std::unique_ptr<ReachoutPromptObserver> thirdLaunch() {
    world_.setLaunches(2);
    auto observer = world_.makeObserver();
    world_.launch(*observer);
    return observer;
  }
  // Twelve hours on, and a new sign-in state triggers the next check.
  void nextCheck(ReachoutPromptObserver& observer) {
    world_.clock.advance(std::chrono::hours(12));
    world_.account.apiBloc()->publish(AuthLoading{"state " + std::to_string(++publications_)});
    world_.scheduler.advance(std::chrono::seconds(3));
    world_.settle(observer);
  }

  ReachoutWorld world_;
  int publications_ = 0;
};

TEST_F(ReachoutPrompt, LaunchesOneAndTwoAskNothingAndTheThirdAsksThreeSecondsAfterItsFirstFrame) {
  for (int launch = 1; launch <= 2; ++launch) {
    auto observer = world_.makeObserver();
    world_.launch(*observer);
    EXPECT_EQ(world_.requests(), 0u) << "launch " << launch;
  }
  auto third = world_.makeObserver();
  third->onFirstFrame();
  ReachoutWorld::turnLoopUntil([&] { return third->hasPendingCheck(); }, "the check scheduled");
  world_.scheduler.advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(world_.requests(), 0u);
  world_.scheduler.advance(std::chrono::milliseconds(100));
  world_.settle(*third);
  ASSERT_EQ(world_.requests(), 1u);
  EXPECT_EQ(world_.preferences->getInt(kReachoutLaunchCountKey), 3);

  const test::FakeHttpRequest sent = world_.server.requests().front();
  EXPECT_EQ(sent.path, "/api/eligible") << "the base's path and query are replaced";
  EXPECT_EQ(sent.query, "app=desktop&app_version=unknown&platform=linux&locale=de&auth_state=unknown");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), "QuillVane/unknown (linux)");
}

TEST_F(ReachoutPrompt, ABurstOfTriggersGivesOneCheckThreeSecondsAfterTheLast) {
  world_.setLaunches(2);
  auto observer = world_.makeObserver();
  observer->onFirstFrame();
  ReachoutWorld::turnLoopUntil([&] { return observer->hasPendingCheck(); }, "the check scheduled");
  world_.scheduler.advance(std::chrono::seconds(2));
  world_.account.apiBloc()->publish(signedIn());
  world_.scheduler.advance(std::chrono::seconds(2));
  EXPECT_EQ(world_.requests(), 0u);
  world_.scheduler.advance(std::chrono::seconds(1));
  world_.settle(*observer);
  ASSERT_EQ(world_.requests(), 1u);
  EXPECT_NE(world_.server.requests().front().query.find("auth_state=logged_in"), std::string::npos);
}

TEST_F(ReachoutPrompt, TheTwelveHourRuleCountsFromTheLastCheckFailedOrNot) {
  world_.answer(FakeHttpResponse::text(503, "down"));
  auto observer = thirdLaunch();
  ASSERT_EQ(world_.requests(), 1u);
  EXPECT_TRUE(world_.account.logger && world_.account.sink->contains(
                                            "[REACHOUT] eligibility check failed: Reach-out eligibility failed with "
                                            "status 503"));
  world_.clock.advance(std::chrono::hours(5));
  world_.account.apiBloc()->publish(signedIn());
  world_.scheduler.advance(std::chrono::seconds(3));
  world_.settle(*observer);
  EXPECT_EQ(world_.requests(), 1u) << "a sign-in 5 hours later asks nothing";
  nextCheck(*observer);
  EXPECT_EQ(world_.requests(), 2u);

  // A stored time in the future holds checks back until 12 hours after it.
  runTask(world_.preferences->setString(kReachoutLastCheckKey,
                                        localIsoDateTime(world_.clock.now() + std::chrono::hours(24))));
  nextCheck(*observer);
  EXPECT_EQ(world_.requests(), 2u);
  runTask(world_.preferences->setString(kReachoutLastCheckKey, "not a time"));
  nextCheck(*observer);
  EXPECT_EQ(world_.requests(), 3u);
}

TEST_F(ReachoutPrompt, NotNowAndEscapeLeaveTheNoticeAndTheDialogReturnsLater) {
  world_.offer(ReachoutWorld::campaignJson("spring"));
  auto observer = thirdLaunch();
  ASSERT_EQ(world_.dialogs.size(), 1u);
  EXPECT_TRUE(world_.preferences->getString(std::string(kReachoutShownPrefix) + "spring").has_value());
  EXPECT_TRUE(observer->isDialogOpen());
  world_.closeDialog(ReachoutDialogResult::dismissed);
  world_.settle(*observer);
  EXPECT_EQ(world_.notices, std::vector<std::string>{kReachoutLaterNotice});

  nextCheck(*observer);
  ASSERT_EQ(world_.dialogs.size(), 2u);
  world_.closeDialog(std::nullopt);
  world_.settle(*observer);
  EXPECT_EQ(world_.notices.size(), 2u) << "Escape counts as \"Not now\"";
  EXPECT_FALSE(observer->isChecking());
  EXPECT_FALSE(observer->isDialogOpen());
}

TEST_F(ReachoutPrompt, DontAskAgainNeverPromptsThatSlugAgainButANewSlugIsPrompted) {
  world_.offer(ReachoutWorld::campaignJson("spring"));
  auto observer = thirdLaunch();
  ASSERT_EQ(world_.dialogs.size(), 1u);
  world_.pressDontAskAgain();
  world_.settle(*observer);
  EXPECT_TRUE(world_.notices.empty());
  EXPECT_TRUE(world_.localState("spring").suppressed);

  nextCheck(*observer);
  EXPECT_EQ(world_.requests(), 2u);
  EXPECT_EQ(world_.dialogs.size(), 1u);

  world_.offer(ReachoutWorld::campaignJson("autumn"));
  nextCheck(*observer);
  ASSERT_EQ(world_.dialogs.size(), 2u);
  EXPECT_EQ(world_.dialogs.back().slug, "autumn");
}

TEST_F(ReachoutPrompt, AnOpenedCampaignIsMarkedAndNeitherDialogNorNoticeReturns) {
  world_.offer(ReachoutWorld::campaignJson("spring"));
  auto observer = thirdLaunch();
  world_.openSucceeds = false;
  EXPECT_FALSE(world_.pressShare()) << "a link that did not open keeps the dialog";
  EXPECT_FALSE(world_.localState("spring").submitted);
  world_.openSucceeds = true;
  EXPECT_TRUE(world_.pressShare());
  world_.settle(*observer);
  EXPECT_EQ(world_.opened, (std::vector<std::string>{"https://forms.example.test/f", "https://forms.example.test/f"}));
  EXPECT_TRUE(world_.localState("spring").submitted);
  EXPECT_TRUE(world_.notices.empty());
  nextCheck(*observer);
  EXPECT_EQ(world_.dialogs.size(), 1u);
}

TEST_F(ReachoutPrompt, AMissingDescriptionReachesTheDialogEmpty) {
  nlohmann::json campaign = ReachoutWorld::campaignJson("spring");
  campaign.erase("description");
  world_.offer(campaign);
  auto observer = thirdLaunch();
  ASSERT_EQ(world_.dialogs.size(), 1u);
  EXPECT_EQ(world_.dialogs.front().description, "");
  world_.closeDialog(ReachoutDialogResult::dismissed);
  world_.settle(*observer);
}

TEST_F(ReachoutPrompt, WithoutAPlaceForDialogsNothingIsMarkedAndTheCheckStillCounts) {
  world_.offer(ReachoutWorld::campaignJson("spring"));
  world_.dialogPlace = false;
  auto observer = thirdLaunch();
  EXPECT_TRUE(world_.dialogs.empty());
  EXPECT_FALSE(world_.preferences->getString(std::string(kReachoutShownPrefix) + "spring").has_value());
  EXPECT_TRUE(world_.account.sink->contains("[REACHOUT] dialog skipped: navigator context is not ready"));
  EXPECT_TRUE(world_.preferences->getString(kReachoutLastCheckKey).has_value());
}

TEST_F(ReachoutPrompt, ACheckOfADiscardedObserverShowsNothing) {
  world_.offer(ReachoutWorld::campaignJson("spring"));
  FakeHttpResponse slow = FakeHttpResponse::json(200, ReachoutWorld::eligibleBody(ReachoutWorld::campaignJson("s")));
  slow.delay = std::chrono::milliseconds(300);
  world_.answer(slow);
  world_.setLaunches(2);
  auto observer = world_.makeObserver();
  observer->onFirstFrame();
  ReachoutWorld::turnLoopUntil([&] { return observer->hasPendingCheck(); }, "the check scheduled");
  world_.scheduler.advance(std::chrono::seconds(3));
  ASSERT_TRUE(observer->isChecking());
  observer.reset();
  ReachoutWorld::turnLoopUntil([&] { return world_.requests() == 1; }, "the request");
  // The answer arrives after the delay; nothing may be shown then.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  ReachoutWorld::turnLoopUntil([&] { return std::chrono::steady_clock::now() > until; }, "the answer");
  EXPECT_TRUE(world_.dialogs.empty());
}

TEST_F(ReachoutPrompt, AHungRequestTimesOutAsAFailureAndFreesTheObserver) {
  world_.answer(FakeHttpResponse::never());
  world_.setLaunches(2);
  auto observer = world_.makeObserver(world_.makeService(std::chrono::milliseconds(400)));
  world_.launch(*observer);
  EXPECT_FALSE(observer->isChecking()) << "the checking flag is cleared by the time-out";
  EXPECT_TRUE(world_.account.sink->contains("[REACHOUT] eligibility check failed: "));
  world_.server.stop();
}

TEST_F(ReachoutPrompt, ACampaignWhoseLinkMayNotBeOpenedIsNeverOffered) {
  struct Case {
    std::string url;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"https://forms.example.test/f?x=1", true}, {"HTTPS://forms.example.test/f", true},
      {"http://127.0.0.1:9/form", true},         {"http://localhost/form", true},
      {"http://[::1]:8080/form", true},          {"http://forms.example.test/f", false},
      {"javascript:alert(1)", false},            {"file:///etc/passwd", false},
      {"mailto:someone@example.test", false},    {"ftp://forms.example.test/f", false},
  };
  auto service = world_.makeService();
  for (const Case& row : cases) {
    world_.offer(ReachoutWorld::campaignJson("c", row.url));
    const ReachoutEligibility eligibility = runTask(service->getEligibleCampaign("anonymous"));
    EXPECT_EQ(eligibility.campaign.has_value(), row.offered) << row.url;
  }
  // Nor is such a link opened when asked directly.
  bool called = false;
  auto open = [&called](std::string) -> Task<bool> {
    called = true;
    co_return true;
  };
  EXPECT_FALSE(runTask(openReachoutCampaignLink(open, "http://forms.example.test/f")));
  EXPECT_FALSE(called);
}

TEST_F(ReachoutPrompt, EligibilityAnswersAsATable) {
  const nlohmann::json campaign = ReachoutWorld::campaignJson("c");
  struct Case {
    std::string name;
    FakeHttpResponse answer;
    std::optional<std::string> slug;   // the campaign offered
    std::optional<std::string> error;  // the failure's text
  };
  nlohmann::json noSlug = campaign;
  noSlug.erase("slug");
  nlohmann::json nullDescription = campaign;
  nullDescription["description"] = nullptr;
  nlohmann::json numberTitle = campaign;
  numberTitle["title"] = 4;
  const std::vector<Case> cases = {
      {"eligible", FakeHttpResponse::json(200, {{"eligible", true}, {"campaign", campaign}}), "c", std::nullopt},
      {"eligible as text", FakeHttpResponse::json(200, {{"eligible", "true"}, {"campaign", campaign}}), std::nullopt,
       std::nullopt},
      {"eligible as 1", FakeHttpResponse::json(200, {{"eligible", 1}, {"campaign", campaign}}), std::nullopt,
       std::nullopt},
      {"campaign not an object", FakeHttpResponse::json(200, {{"eligible", true}, {"campaign", "c"}}), std::nullopt,
       std::nullopt},
      {"null description", FakeHttpResponse::json(200, {{"eligible", true}, {"campaign", nullDescription}}), "c",
       std::nullopt},
      {"204 without a body", FakeHttpResponse::text(204, ""), std::nullopt,
       "Reach-out eligibility answer is not a JSON object."},
      {"503", FakeHttpResponse::text(503, "down"), std::nullopt, "Reach-out eligibility failed with status 503"},
      {"302", FakeHttpResponse::redirect(302, "/elsewhere"), std::nullopt,
       "Reach-out eligibility failed with status 302"},
      {"array", FakeHttpResponse::json(200, nlohmann::json::array()), std::nullopt,
       "Reach-out eligibility answer is not a JSON object."},
      {"bad UTF-8", FakeHttpResponse::text(200, "{\"eligible\":\"\xC3\x28\"}"), std::nullopt,
       "Reach-out eligibility answer is not valid UTF-8."},
      {"no slug", FakeHttpResponse::json(200, {{"eligible", true}, {"campaign", noSlug}}), std::nullopt,
       "Reach-out campaign has no text \"slug\"."},
      {"title a number", FakeHttpResponse::json(200, {{"eligible", true}, {"campaign", numberTitle}}), std::nullopt,
       "Reach-out campaign has no text \"title\"."},
  };
  auto service = world_.makeService();
  for (const Case& row : cases) {
    world_.answer(row.answer);
    std::optional<std::string> error;
    std::optional<std::string> slug;
    try {
      const ReachoutEligibility eligibility = runTask(service->getEligibleCampaign("logged_in"));
      if (eligibility.campaign) slug = eligibility.campaign->slug;
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(slug, row.slug) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
  }
}

TEST_F(ReachoutPrompt, TheLaunchCountAndCampaignStateLiveInDevicePreferences) {
  ReachoutState state(*world_.preferences, world_.clock);
  EXPECT_EQ(runTask(state.getReachoutLaunchCount()), 0);
  EXPECT_EQ(runTask(state.incrementReachoutLaunchCount()), 1);
  EXPECT_EQ(runTask(state.incrementReachoutLaunchCount()), 2);
  // Only the boolean true counts.
  runTask(world_.preferences->setString(std::string(kReachoutSuppressedPrefix) + "x", "true"));
  EXPECT_EQ(runTask(state.getReachoutCampaignLocalState("x")), ReachoutCampaignLocalState{});
  // A restart reads the same values back.
  PreferenceStore reread(world_.preferences->file());
  EXPECT_EQ(reread.getInt(kReachoutLaunchCountKey), 2);
  const std::string stamp = localIsoDateTime(world_.clock.now());
  EXPECT_EQ(stamp.find('Z'), std::string::npos);
  EXPECT_EQ(stamp.find('+'), std::string::npos);
  EXPECT_EQ(parseLocalIsoDateTime(stamp), world_.clock.now());
}

}  // namespace
}  // namespace qv
