// The note generation service over real settings (preference store and
// keyring) with a scripted provider behind the real router.
#include "quillvane/services/ai/ai_note_epoch_note_generation_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/services/ai/ai_note_epoch_prompt.h"
#include "quillvane/services/ai/testing/ai_note_settings_world.h"
#include "quillvane/services/ai/testing/ai_note_test_images.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using Failure = AiNoteEpochNoteGenerationFailure;
using test::Default;
using test::withKey;

const Instant kStart = Instant::fromSeconds(1'741'078'800);  // 2025-03-04T09:00:00Z
Instant at(std::chrono::seconds offset) { return kStart + offset; }

// The review's side as the service sees it: accepted activity per Epoch and
// the two notifiers.
class ReviewSource final : public AiNoteEpochActivitySource,
                           public AiNoteEpochActivityRevisionSource,
                           public AiNoteEpochActivityContextChangeSource {
 public:
  Task<std::vector<AiNoteEpochActivity>> readAcceptedActivity(std::string, std::string) override {
    ++reads;
    co_return activities;
  }
  ValueNotifier<std::int64_t>& contextRevision() override { return revision; }
  ChangeNotifier& contextChanges() override { return changes; }

  std::vector<AiNoteEpochActivity> activities;
  int reads = 0;
  ValueNotifier<std::int64_t> revision{0};
  ChangeNotifier changes;
};

class AiNoteGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    source_->activities = {{"a1", at(0s), at(20min), "Editing the pricing page", false, false}};
    AiNoteNamedConnection connection{"work", "Work", AiNoteProvider::openAi, "gpt-test", std::nullopt};
    runTask(repository_->saveConnection(connection, withKey("sk-test-secret", Default::make)));
    adapter_->answerWith({"Worked on ", "the pricing page."});
  }

  AiNoteEpochNoteRequest request(AiNoteEpochNoteMode mode = AiNoteEpochNoteMode::draft) {
    AiNoteEpochNoteRequest r;
    r.target.profileId = world_.profile;
    r.target.kind = AiNoteEpochNoteTargetKind::epoch;
    r.target.id = "epoch-1";
    r.target.start = at(0s);
    r.target.end = at(30min);
    r.mode = mode;
    r.isCurrent = [current = current_] { return *current; };
    return r;
  }

  std::string generate(AiNoteEpochNoteRequest r, AiNoteGenerationCancellation cancellation = {}) {
    return runTask(service_.generate(std::move(r), cancellation,
                                     [this](const AiNoteGenerationRequest& prepared) { prepared_.push_back(prepared); }));
  }
  // The failure, by kind, or "cancelled".
  std::string failureOf(AiNoteEpochNoteRequest r, AiNoteGenerationCancellation cancellation = {}) {
    try {
      generate(std::move(r), cancellation);
    } catch (const AiNoteEpochNoteGenerationException& e) {
      return toString(e.failure());
    } catch (const AiNoteGenerationException& e) {
      return std::string("AiNoteGenerationException: ") + e.what();
    } catch (const AiNoteGenerationCancelledException&) {
      return "cancelled";
    }
    return "no failure";
  }

  test::AiNoteSettingsWorld world_;
  std::shared_ptr<AiNoteSettingsRepository> repository_ = world_.repository(world_.profile);
  std::shared_ptr<ReviewSource> source_ = std::make_shared<ReviewSource>();
  std::shared_ptr<qv::test::ScriptedAiNoteAdapter> adapter_ = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
  std::shared_ptr<AiNoteGenerationAdapterRouter> router_ = std::make_shared<AiNoteGenerationAdapterRouter>(
      AiNoteGenerationAdapterRouter::AdapterMap{{AiNoteProvider::openAi, adapter_}});
  std::shared_ptr<std::string> attached_ = std::make_shared<std::string>(world_.profile);
  std::shared_ptr<bool> current_ = std::make_shared<bool>(true);
  AiNoteEpochNoteGenerationService service_{repository_, router_, source_,
                                            [attached = attached_]() -> std::optional<std::string> { return *attached; }};
  std::vector<AiNoteGenerationRequest> prepared_;
};

TEST_F(AiNoteGeneration, ADraftGoesOutWithTheResolvedConnectionAndComesBackWhole) {
  EXPECT_EQ(generate(request()), "Worked on the pricing page.");
  ASSERT_EQ(adapter_->sent().size(), 1u);
  const auto& sent = adapter_->sent().front();
  EXPECT_EQ(sent.connection.apiKey, "sk-test-secret");
  EXPECT_EQ(sent.connection.model, "gpt-test");
  EXPECT_EQ(sent.request.baseInstructions(), AiNoteEpochPrompt::baseInstructions(false));
  EXPECT_NE(sent.request.text().find("\"description\":\"Editing the pricing page\""), std::string::npos);
  ASSERT_EQ(prepared_.size(), 1u);
  EXPECT_EQ(prepared_[0].text(), sent.request.text());
  EXPECT_EQ(adapter_->cancelledStreams(), 1) << "the subscription ends in every outcome";
}

TEST_F(AiNoteGeneration, EarlyFailuresComeBeforeAnythingIsReadOrPrepared) {
  struct Case {
    std::string name;
    std::function<void(AiNoteEpochNoteRequest&)> change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"start equals end", [](AiNoteEpochNoteRequest& r) { r.target.end = r.target.start; },
       toString(Failure::invalidSelection)},
      {"blank item id", [](AiNoteEpochNoteRequest& r) { r.target.id = " "; }, toString(Failure::invalidSelection)},
      {"improve with a blank note",
       [](AiNoteEpochNoteRequest& r) {
         r.mode = AiNoteEpochNoteMode::improve;
         r.target.note = " \n ";
       },
       toString(Failure::existingNoteRequired)},
      {"a connection that is gone",
       [](AiNoteEpochNoteRequest& r) { r.selection = AiNoteModelSelection{"gone", "m"}; },
       toString(Failure::connectionUnavailable)},
      {"a suggestion without a reader",
       [](AiNoteEpochNoteRequest& r) { r.target.kind = AiNoteEpochNoteTargetKind::suggestion; },
       toString(Failure::contextUnavailable)},
      {"a draft with no usable activity", [this](AiNoteEpochNoteRequest&) {
         source_->activities = {{"h", at(0s), at(5min), "Hidden", true, false},
                                {"p", at(5min), at(10min), "Protected", false, true},
                                {"b", at(10min), at(15min), "  ", false, false},
                                {"o", at(40min), at(50min), "Outside", false, false}};
       },
       toString(Failure::insufficientEvidence)},
  };
  for (const Case& c : cases) {
    AiNoteEpochNoteRequest r = request();
    c.change(r);
    EXPECT_EQ(failureOf(r), c.failure) << c.name;
  }
  EXPECT_TRUE(prepared_.empty()) << "onRequestPrepared only for a request that is sent";
  EXPECT_TRUE(adapter_->sent().empty());

  world_.storeDocument("not json");
  AiNoteEpochNoteRequest same_instant = request();
  same_instant.target.end = same_instant.target.start;
  EXPECT_EQ(failureOf(same_instant), toString(Failure::invalidSelection)) << "the settings are not read first";
  EXPECT_EQ(failureOf(request()), toString(Failure::connectionUnavailable)) << "an unreadable document";
}

TEST_F(AiNoteGeneration, ImproveRunsWithoutEvidenceAndSaysSo) {
  source_->activities = {{"h", at(0s), at(5min), "Hidden", true, false}};
  AiNoteEpochNoteRequest improve = request(AiNoteEpochNoteMode::improve);
  improve.target.note = "Pricing review.";
  EXPECT_EQ(generate(improve), "Worked on the pricing page.");
  const std::string& text = adapter_->sent().back().request.text();
  EXPECT_NE(text.find("No accepted activity evidence is available."), std::string::npos);
  EXPECT_NE(text.find("existing_note_untrusted: \"Pricing review.\""), std::string::npos);
}

TEST_F(AiNoteGeneration, PromptAndAnswerLimits) {
  EXPECT_FALSE(AiNoteEpochNoteGenerationService::isPromptTooLarge(std::string(30000, 'b'), std::string(10000, 'p')));
  EXPECT_TRUE(AiNoteEpochNoteGenerationService::isPromptTooLarge(std::string(30000, 'b'), std::string(10001, 'p')));
  // Counted in UTF-16 code units: an astral character is two.
  EXPECT_TRUE(AiNoteEpochNoteGenerationService::isPromptTooLarge(std::string(39999, 'b'), "\xF0\x9F\x93\x8E"));

  const std::string astral = "\xF0\x9F\x93\x8E";
  std::string exact;
  for (int i = 0; i < 3999; ++i) exact += astral;
  adapter_->answerWith({exact, "ab"});
  EXPECT_EQ(generate(request()).size(), exact.size() + 2) << "8000 code units are returned";
  adapter_->answerWith({exact, "ab", "c"});
  const int cancelled = adapter_->cancelledStreams();
  EXPECT_EQ(failureOf(request()), toString(Failure::suggestionTooLarge));
  EXPECT_EQ(adapter_->cancelledStreams(), cancelled + 1);

  adapter_->answerWith({" ", "\n\n", "\t"});
  EXPECT_EQ(failureOf(request()), "AiNoteGenerationException: The provider could not complete the request.");
  adapter_->failWith(AiNoteGenerationFailureKind::quota);
  EXPECT_EQ(failureOf(request()), "AiNoteGenerationException: The provider quota or rate limit was reached.");
}

TEST_F(AiNoteGeneration, NoFailureTextCarriesTheKeyThePromptOrTheEndpoint) {
  AiNoteNamedConnection gateway{"gateway", "Gateway", AiNoteProvider::openAiCompatible, "m",
                                "https://secret-gateway.example.com/v1"};
  runTask(repository_->saveConnection(gateway, withKey("sk-gateway-secret")));
  std::vector<std::string> texts;
  AiNoteEpochNoteRequest to_gateway = request();
  to_gateway.selection = AiNoteModelSelection{"gateway", "m"};
  to_gateway.instructions = "prompt-secret";
  texts.push_back(failureOf(to_gateway));  // no adapter serves the provider
  adapter_->failWith(AiNoteGenerationFailureKind::authentication);
  AiNoteEpochNoteRequest rejected = request();
  rejected.instructions = "prompt-secret";
  texts.push_back(failureOf(rejected));
  world_.storeDocument(R"({"version":1,"connections":[{"id":"x","api_key":"sk-stored-secret")");
  texts.push_back(failureOf(request()));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "AiNoteGenerationException: The AI connection is not configured correctly.",
                       "AiNoteGenerationException: The provider rejected the supplied credentials.",
                       toString(Failure::connectionUnavailable)}));
  ASSERT_FALSE(adapter_->sent().empty());
  const auto& sent = adapter_->sent().back();
  for (const std::string& printed : {sent.request.toString(), sent.connection.toString()}) {
    for (const std::string secret : {"sk-test-secret", "prompt-secret", "p_"}) {
      EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    }
  }
}

TEST_F(AiNoteGeneration, ScreenshotsSwitchedOffMidRequestGoOutWithoutImages) {
  runTask(repository_->saveIncludeScreenshots(true));
  auto settings_page = world_.repository(world_.profile);
  int reads = 0;
  AiNoteEpochNoteRequest r = request();
  r.target.readScreenshotCandidates = [&reads, settings_page]() -> Task<std::vector<AiNoteEpochScreenshotCandidate>> {
    AiNoteEpochScreenshotCandidate candidate{"a1", at(0s), at(20min), "frame-1", {}};
    candidate.readImage = [&reads, settings_page]() -> Task<std::optional<AiNoteGenerationImage>> {
      return [](int* reads, std::shared_ptr<AiNoteSettingsRepository> page,
                bool switchOff) -> Task<std::optional<AiNoteGenerationImage>> {
        ++*reads;
        // The user turns screenshots off in the settings page meanwhile.
        if (switchOff) co_await page->saveIncludeScreenshots(false);
        co_return AiNoteGenerationImage(test::realPng(320, 200), "image/png");
      }(&reads, settings_page, reads > 0);
    };
    std::vector<AiNoteEpochScreenshotCandidate> candidates{candidate};
    co_return candidates;
  };
  EXPECT_EQ(generate(r), "Worked on the pricing page.");
  EXPECT_EQ(adapter_->sent().back().request.images().size(), 1u) << "screenshots on: attached";
  EXPECT_EQ(adapter_->sent().back().request.baseInstructions(), AiNoteEpochPrompt::baseInstructions(true));

  EXPECT_EQ(generate(r), "Worked on the pricing page.");
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(adapter_->sent().back().request.images().empty());
  EXPECT_EQ(adapter_->sent().back().request.baseInstructions(), AiNoteEpochPrompt::baseInstructions(false));
  EXPECT_EQ(adapter_->sent().back().request.text().find("screenshot_evidence"), std::string::npos);
}

TEST_F(AiNoteGeneration, AProfileSwitchMidStreamFailsAndAStaleSelectionEndsSilently) {
  Completer<void> gate = adapter_->holdBefore(1);
  auto switch_profile = [](Completer<void> gate, std::shared_ptr<std::string> attached) -> Task<void> {
    co_await sleepFor(1ms);
    *attached = "p_another";
    gate.complete();
  };
  std::string outcome;
  auto attempt = [this](std::string* outcome) -> Task<void> {
    try {
      Task<std::string> generating = service_.generate(request(), AiNoteGenerationCancellation());
      co_await std::move(generating);
      *outcome = "no failure";
    } catch (const AiNoteEpochNoteGenerationException& e) {
      *outcome = toString(e.failure());
    }
  };
  std::vector<Task<void>> both;
  both.push_back(attempt(&outcome));
  both.push_back(switch_profile(gate, attached_));
  runTask(whenAll(std::move(both)));
  EXPECT_EQ(outcome, toString(Failure::profileChanged));
  *attached_ = world_.profile;

  gate = adapter_->holdBefore(1);
  auto turn_stale = [](Completer<void> gate, std::shared_ptr<bool> current) -> Task<void> {
    co_await sleepFor(1ms);
    *current = false;
    gate.complete();
  };
  AiNoteGenerationCancellation cancellation;
  auto silent = [this](AiNoteGenerationCancellation c, std::string* outcome) -> Task<void> {
    try {
      Task<std::string> generating = service_.generate(request(), c);
      co_await std::move(generating);
      *outcome = "no failure";
    } catch (const AiNoteGenerationCancelledException&) {
      *outcome = "cancelled";
    }
  };
  std::vector<Task<void>> stale;
  stale.push_back(silent(cancellation, &outcome));
  stale.push_back(turn_stale(gate, current_));
  runTask(whenAll(std::move(stale)));
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(cancellation.isCancelled()) << "a stale request cancels its handle";
}

TEST_F(AiNoteGeneration, ARevisionCancelsAnEpochRequestButASuggestionOnlyWhenStale) {
  AiNoteEpochNoteRequest suggestion = request();
  suggestion.target.kind = AiNoteEpochNoteTargetKind::suggestion;
  suggestion.target.readSuggestionActivity = [this]() -> Task<std::vector<AiNoteEpochActivity>> {
    return [](std::vector<AiNoteEpochActivity> a) -> Task<std::vector<AiNoteEpochActivity>> { co_return a; }(
               source_->activities);
  };
  struct Case {
    std::string name;
    AiNoteEpochNoteRequest request;
    bool notifyChanges;
    bool stale;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"an Epoch on a revision", request(), false, false, "cancelled"},
      {"a current suggestion on a revision", suggestion, false, false, "no failure"},
      {"a stale suggestion on a revision", suggestion, false, true, "cancelled"},
      {"an Epoch on a review change while current", request(), true, false, "no failure"},
  };
  for (const Case& c : cases) {
    Completer<void> gate = adapter_->holdBefore(1);
    auto revise = [](Completer<void> gate, ReviewSource* source, bool changes, bool stale,
                     std::shared_ptr<bool> current) -> Task<void> {
      co_await sleepFor(1ms);
      if (stale) *current = false;
      if (changes) {
        source->changes.notifyListeners();
      } else {
        source->revision.setValue(source->revision.value() + 1);
      }
      // The card's own check would notice too; only the listener counts here.
      *current = true;
      gate.complete();
    };
    std::vector<Task<void>> both;
    std::string outcome = "unset";
    auto attempt = [this](AiNoteEpochNoteRequest r, std::string* outcome) -> Task<void> {
      try {
        Task<std::string> generating = service_.generate(std::move(r), AiNoteGenerationCancellation());
        co_await std::move(generating);
        *outcome = "no failure";
      } catch (const AiNoteGenerationCancelledException&) {
        *outcome = "cancelled";
      }
    };
    both.push_back(attempt(c.request, &outcome));
    both.push_back(revise(gate, source_.get(), c.notifyChanges, c.stale, current_));
    runTask(whenAll(std::move(both)));
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  EXPECT_FALSE(source_->revision.hasListeners()) << "the listeners go with the request";
  EXPECT_FALSE(source_->changes.hasListeners());
}

}  // namespace
}  // namespace qv::ai
