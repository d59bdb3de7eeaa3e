// Acceptance from the day timeline on a busy day: what the timeline shows
// while the day reloads after the acceptance, and once it has reloaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"

namespace qv::timeline_test {
namespace {

using namespace std::chrono_literals;
using Kind = ProductionTimelineSpanKind;

class TimelineAcceptance : public TimelineWorld {};

// What a person sees of one span.
using Shown = std::tuple<std::string, Kind, Instant, Instant, std::string>;

std::vector<Shown> asShown(const std::vector<ProductionTimelineSpan>& spans) {
  std::vector<Shown> rows;
  for (const auto& span : spans) rows.emplace_back(span.id, span.kind, span.start, span.end, span.title);
  return rows;
}

// What the timeline showed the first time the Epoch was among its spans.
struct FirstSight {
  bool seen = false;
  std::vector<ProductionTimelineSpan> spans;
  std::vector<std::string> selected;
  std::size_t materializations = 0;
};

TEST_F(TimelineAcceptance, TheEpochShowsInPlaceOfItsSuggestionBeforeTheReloadEndsAndTheReloadShowsTheSameDay) {
  open();
  // A day of 150 short activities, five minutes apart.
  for (int i = 0; i < 150; ++i) {
    const Instant start = at(6) + 5min * i;
    const std::string id = "d" + std::to_string(i);
    source_->drafts.push_back(draft(id, "s" + std::to_string(i), start, start + 4min, {part("c" + id, start, start + 4min)}));
  }
  ASSERT_TRUE(load());
  const ProductionTimelineSpan chosen = spanAt(at(9));
  const std::string epochId = autotracking::autotrackingAcceptedEpochId("profile-1", chosen.id);
  controller_->selectSingle(chosen.id);

  FirstSight first;
  Subscription watching = controller_->addListener([&] {
    if (first.seen) return;
    const auto& spans = controller_->loadedSpans();
    if (std::none_of(spans.begin(), spans.end(), [&](const auto& span) { return span.id == epochId; })) return;
    first = {true, spans, controller_->selectedIds(), source_->asOfs.size()};
  });
  // The reload's materialization waits until the test lets it go.
  const std::size_t loadsBefore = source_->asOfs.size();
  source_->hold.emplace();
  Completer<void> release = *source_->hold;
  std::optional<bool> accepted;
  detach([](std::shared_ptr<ProductionDayTimelineController> c, std::optional<bool>& out) -> Task<void> {
    out = co_await c->acceptSelectedSuggestion();
  }(controller_, accepted));
  // The reload's materialization has started and waits.
  spinUntil([&] { return source_->asOfs.size() > loadsBefore; });

  ASSERT_TRUE(first.seen);
  EXPECT_EQ(first.materializations, loadsBefore) << "shown before the reload began";
  EXPECT_EQ(first.selected, std::vector<std::string>{epochId});
  EXPECT_FALSE(accepted.has_value()) << "the acceptance ends with its reload";
  EXPECT_EQ(controller_->status(), ProductionTimelineStatus::loading);
  const std::vector<ProductionTimelineSpan> during = controller_->loadedSpans();
  EXPECT_EQ(asShown(during), asShown(first.spans));
  EXPECT_TRUE(std::none_of(during.begin(), during.end(), [&](const auto& s) { return s.id == chosen.id; }))
      << "the accepted suggestion is still shown";
  const auto interim = std::find_if(during.begin(), during.end(), [&](const auto& s) { return s.id == epochId; });
  ASSERT_NE(interim, during.end());
  EXPECT_EQ(std::make_tuple(interim->kind, interim->start, interim->end, interim->title),
            std::make_tuple(Kind::epoch, chosen.start, chosen.end, chosen.title));
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{epochId});
  EXPECT_EQ(during.size(), 150u) << "every other suggestion stays";
  EXPECT_TRUE(std::is_sorted(during.begin(), during.end(), timelineSpanOrder));

  release.complete();
  spinUntil([&] { return accepted.has_value(); });
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(controller_->status(), ProductionTimelineStatus::ready);
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{epochId});
  const std::vector<Shown> reloaded = asShown(controller_->loadedSpans());
  EXPECT_EQ(reloaded, asShown(during)) << "the day as shown at once is the day as reloaded";
  ASSERT_TRUE(load());
  EXPECT_EQ(asShown(controller_->loadedSpans()), reloaded) << "a fresh load shows the day the acceptance left";
}

TEST_F(TimelineAcceptance, AFailedAcceptanceLeavesTheDayAsItWas) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10)), draft("b", "s2", at(10), at(11))};
  ASSERT_TRUE(load());
  const std::vector<Shown> before = asShown(controller_->loadedSpans());
  const ProductionTimelineSpan a = spanAt(at(9));
  controller_->selectSingle(a.id);
  // The suggestion is gone from the source before the acceptance checks it.
  source_->drafts = {draft("b", "s2", at(10), at(11))};
  ASSERT_TRUE(runTask(service_->loadDay(at(14), controller_->window())).suggestions.size() == 1);

  EXPECT_FALSE(runTask(controller_->acceptSelectedSuggestion()));
  EXPECT_TRUE(controller_->message().has_value());
  const auto spans = controller_->loadedSpans();
  EXPECT_TRUE(std::none_of(spans.begin(), spans.end(), [](const auto& s) { return s.isEpoch(); }));
  EXPECT_EQ(asShown(spans), before);
}

}  // namespace
}  // namespace qv::timeline_test
