// The day timeline's strip on a busy day against bare Cairo.
//
// BM_BusyDayBuildAndPaint: 300 spans of one day go through a privacy rule
// set of 30 rules (10 of them regular expressions) as the controller does,
// become the strip's content (300 placed blocks), and the whole day is
// painted into an image surface with the strip's own painters (block
// surfaces with their identity colours). The floor fills the same 300
// rectangles and draws the same hour lines with bare Cairo on a surface of
// the same size.
//
// BM_BusyDaySurfacesAndText: the same day at 8 px per minute, where blocks
// are tall enough for their label, task and duration chips, separators and
// icons: every surface painted with its text, against the same rectangles
// filled with bare Cairo.
//
// BM_HoverMoves: 1,000 mouse moves over a shown strip (in an offscreen
// window), each delivered as X would (crossing events into the block or the
// content under the pointer, then the motion) and followed by the frame's
// layout and the paint of what the handlers invalidated, against bare Cairo
// filling the rectangles the viewport shows plus the guide line. Target: a
// hover move within 2x of the floor.
//
// BM_HoverMovesOverGaps: 1,000 hover moves over a day of 40 uncovered gaps
// (6 of them long enough to be compressed) between 40 blocks, delivered as
// in BM_HoverMoves; the floor is bare Cairo filling the visible rectangles
// plus a bare binary search for the gap under the pointer.
//
// BM_DragMoves: 200 mouse moves dragging the body of the sole selected
// block on the busy day, each delivered to the block as X would, turned
// into a boundary preview that the strip is given back (the view's part,
// without the controller's checks) and followed by the frame's layout and
// paint; the floor is 200 repaints of the same viewport without a preview.
// Target: a drag move within 2x of the floor.
//
// Each iteration times ours and the floor back to back; the reported ratio
// is the median of the pairs (bench/common/paired_ratio.h). Needs a display
// (`make bench` runs it inside scripts/test-session).
#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/paired_ratio.h"
#include "quillvane/screens/tracker/timeline/timeline_block.h"
#include "quillvane/screens/tracker/timeline/timeline_span_surface.h"
#include "quillvane/screens/tracker/timeline/timeline_privacy.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_layout.h"
#include "quillvane/screens/tracker/timeline/timeline_strip.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/pointer_crossings.h"

namespace qv::timeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using autotracking::AutotrackingPrivacyAction;
using autotracking::AutotrackingPrivacyMatchKind;
using autotracking::AutotrackingPrivacyPolicy;
using autotracking::AutotrackingPrivacyRule;
using autotracking::AutotrackingPrivacyTarget;

constexpr int kSpans = 300;
constexpr int kPaneWidth = 396;
constexpr int kViewportHeight = 720;
const Instant kDay = Instant::fromSeconds(1'780'000'000 - 1'780'000'000 % 86'400);

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<const AutotrackingPrivacyPolicy> busyPolicy() {
  auto policy = std::make_shared<AutotrackingPrivacyPolicy>();
  for (int i = 0; i < 30; ++i) {
    AutotrackingPrivacyRule rule;
    rule.id = "rule-" + std::to_string(i);
    rule.target = i % 3 == 0 ? AutotrackingPrivacyTarget::windowTitle
                             : (i % 3 == 1 ? AutotrackingPrivacyTarget::appName : AutotrackingPrivacyTarget::appId);
    if (i < 10) {
      rule.matchKind = AutotrackingPrivacyMatchKind::regexp;
      rule.pattern = "^(Bank|Health|Payroll) [0-9]+ .*" + std::to_string(i) + "$";
    } else {
      rule.pattern = "private-app-" + std::to_string(i);
    }
    rule.actions = {i % 2 == 0 ? AutotrackingPrivacyAction::redactTitle : AutotrackingPrivacyAction::neverSuggest};
    policy->rules.push_back(rule);
  }
  return policy;
}

struct BusySpan {
  std::string id;
  Instant start;
  Instant end;
  std::string title;
  std::string app;
};

// 300 spans of three minutes a minute apart from 02:00, some matched by
// the rules; the night before is one compressed gap.
std::vector<BusySpan> busySpans() {
  std::vector<BusySpan> spans;
  Instant at = kDay + 2h;
  for (int i = 0; i < kSpans; ++i) {
    BusySpan span{"span-" + std::to_string(i), at, at + 3min,
                  i % 17 == 0 ? "Bank 42 statement " + std::to_string(i % 10) : "Work item " + std::to_string(i),
                  i % 23 == 0 ? "private-app-" + std::to_string(10 + i % 20) : "editor"};
    spans.push_back(span);
    at += 4min;
  }
  return spans;
}

TimelineStripContent contentOf(const std::vector<BusySpan>& spans,
                               const std::shared_ptr<const AutotrackingPrivacyPolicy>& policy) {
  const TimelinePrivacyRuleSet rules(policy);
  TimelineStripContent content;
  content.dayStart = kDay;
  content.dayEnd = kDay + 24h;
  content.workingWindow = TimelineStripInterval{kDay + 8h, kDay + 18h};
  content.gaps = {{kDay, kDay + 2h, "No recorded activity", "No recorded activity"}};
  for (const BusySpan& span : spans) {
    const auto actions = rules.actionsFor({span.app}, {span.app}, span.title, std::nullopt);
    const bool hidden =
        actions.contains(AutotrackingPrivacyAction::redactTitle) || actions.contains(AutotrackingPrivacyAction::dropBeforeStorage);
    TimelineStripSpan shown;
    shown.id = span.id;
    shown.suggestion = true;
    shown.start = span.start;
    shown.end = span.end;
    shown.title = hidden ? "Private" : span.title;
    shown.masked = hidden;
    shown.label = hidden ? "Private" : "Work@" + span.title;
    shown.task = hidden ? "" : span.title;
    shown.visualIdentity = "app:" + span.app;
    shown.privacyMark = !actions.empty();
    shown.lockLabel = hidden ? "Private" : "Privacy rule";
    shown.note = span.id.back() == '3' ? "checked the numbers" : "";
    shown.boundaries = {span.start + (span.end - span.start) / 2};
    content.spans.push_back(shown);
  }
  return content;
}

// What a block widget hands the painter for the span at rect.
TimelineSpanSurface surfaceOf(const TimelineAxisGeometry& g, const TimelineStripSpan& span, const TimelineRect& r) {
  TimelineSpanSurface s;
  s.key = "production-span-" + span.id;
  s.label = span.label;
  s.task = span.task;
  s.visualIdentity = span.visualIdentity;
  s.durationText = timelineDuration(span.end - span.start);
  s.note = span.note;
  s.suggestion = span.suggestion;
  s.privacyMark = span.privacyMark;
  s.masked = span.masked;
  s.width = r.width;
  s.height = r.height;
  s.separators = timelineSeparatorOffsets(g, span.boundaries, span.start, span.end, r.y);
  if (span.privacyMark) s.lock = span.lockLabel;
  return s;
}

// The floor: the same rectangles and lines, nothing else.
void paintBare(const Cairo::RefPtr<Cairo::Context>& cr, const std::vector<TimelineRect>& blocks,
               const std::vector<double>& lines, double width) {
  cr->set_source_rgb(1, 1, 1);
  cr->paint();
  cr->set_source_rgb(0.2, 0.3, 0.6);
  for (const TimelineRect& r : blocks) cr->rectangle(r.x, r.y, r.width, r.height);
  cr->fill();
  cr->set_line_width(1);
  for (double y : lines) {
    cr->move_to(0, y);
    cr->line_to(width, y);
  }
  cr->stroke();
}

void BM_BusyDayBuildAndPaint(benchmark::State& state) {
  const std::vector<BusySpan> spans = busySpans();
  const std::shared_ptr<const AutotrackingPrivacyPolicy> policy = busyPolicy();
  const TimelineStripPalette palette = TimelineStripPalette::of(MaterialTheme::lightScheme());
  bench::PairedRatio ratio;
  for (auto _ : state) {
    Clock::time_point started = Clock::now();
    TimelineStrip strip(TimelineStripActions{});
    strip.setContent(contentOf(spans, policy));
    const TimelineAxisGeometry g = strip.geometry();
    const int height = static_cast<int>(timelineContentHeight(g));
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kPaneWidth, height);
    {
      auto cr = Cairo::Context::create(surface);
      strip.paintBackground(cr, palette);
      for (const TimelineStripSpan& span : strip.content().spans) {
        const TimelineRect r = timelineSpanRect(g, span.start, span.end, kPaneWidth);
        cr->save();
        cr->translate(r.x, r.y);
        paintTimelineSpanSurface(cr, surfaceOf(g, span, r), palette);
        cr->restore();
      }
      strip.paintForeground(cr, palette);
    }
    surface->flush();
    const double ours = secondsSince(started);

    std::vector<TimelineRect> rects;
    for (const TimelineStripSpan& span : strip.content().spans) {
      rects.push_back(timelineSpanRect(g, span.start, span.end, kPaneWidth));
    }
    std::vector<double> lines;
    for (Instant tick : timelineVisibleTicks(g)) lines.push_back(g.offsetAt(tick) + kStripHeaderHeight);
    started = Clock::now();
    auto bare = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kPaneWidth, height);
    {
      auto cr = Cairo::Context::create(bare);
      paintBare(cr, rects, lines, kPaneWidth);
    }
    bare->flush();
    const double floor = secondsSince(started);
    ratio.add(ours, floor);
    benchmark::DoNotOptimize(surface->get_data());
    benchmark::DoNotOptimize(bare->get_data());
  }
  ratio.report(state, "ours_over_bare_cairo", 1.0);
}
BENCHMARK(BM_BusyDayBuildAndPaint)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_BusyDaySurfacesAndText(benchmark::State& state) {
  const std::vector<BusySpan> spans = busySpans();
  const TimelineStripPalette palette = TimelineStripPalette::of(MaterialTheme::lightScheme());
  TimelineStrip strip(TimelineStripActions{});
  TimelineStripContent content = contentOf(spans, busyPolicy());
  // Every third block is long enough for all its rows at this zoom.
  for (std::size_t i = 0; i < content.spans.size(); i += 3) content.spans[i].end = content.spans[i].start + 10min;
  strip.setContent(content);
  for (int i = 0; i < 7; ++i) strip.zoomByControl(1);
  const TimelineAxisGeometry g = strip.geometry();
  std::vector<TimelineRect> rects;
  for (const TimelineStripSpan& span : strip.content().spans) rects.push_back(timelineSpanRect(g, span.start, span.end, kPaneWidth));
  // The morning of the day: 06:00 to 09:00 as one tall image.
  const double top = g.offsetAt(kDay + 6h);
  const int height = static_cast<int>(g.offsetAt(kDay + 9h) - top);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kPaneWidth, height);
  auto bare = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kPaneWidth, height);
  std::vector<TimelineSurfaceTextCache> caches(rects.size());
  bench::PairedRatio ratio;
  int shownWithText = 0;
  for (auto _ : state) {
    Clock::time_point started = Clock::now();
    {
      auto cr = Cairo::Context::create(surface);
      cr->set_source_rgb(1, 1, 1);
      cr->paint();
      shownWithText = 0;
      for (std::size_t i = 0; i < rects.size(); ++i) {
        const TimelineRect& r = rects[i];
        if (r.y + r.height - kStripHeaderHeight < top || r.y - kStripHeaderHeight > top + height) continue;
        const TimelineSpanSurface shown = surfaceOf(g, strip.content().spans[i], r);
        shownWithText += layoutTimelineSpanSurface(shown).text.duration ? 1 : 0;
        cr->save();
        cr->translate(r.x, r.y - kStripHeaderHeight - top);
        // A fresh cache each time: the layouts are what this measures.
        caches[i] = TimelineSurfaceTextCache{};
        paintTimelineSpanSurface(cr, shown, palette, &caches[i]);
        cr->restore();
      }
    }
    surface->flush();
    const double ours = secondsSince(started);
    started = Clock::now();
    {
      auto cr = Cairo::Context::create(bare);
      std::vector<TimelineRect> visible;
      for (TimelineRect r : rects) {
        r.y -= kStripHeaderHeight + top;
        if (r.y + r.height >= 0 && r.y <= height) visible.push_back(r);
      }
      paintBare(cr, visible, {}, kPaneWidth);
    }
    bare->flush();
    ratio.add(ours, secondsSince(started));
  }
  if (shownWithText == 0) state.SkipWithError("no block showed its text rows");
  state.counters["blocks_with_all_rows"] = shownWithText;
  ratio.report(state, "surfaces_over_bare_cairo", 1.0);
}
BENCHMARK(BM_BusyDaySurfacesAndText)->Unit(benchmark::kMillisecond)->Iterations(30);

// The window the pointer is in at (x, y) of the content's window: the
// topmost shown child window there (a block, a button), else the content's
// own; x and y come back in that window's coordinates.
GdkWindow* windowUnder(GdkWindow* content, double& x, double& y) {
  for (GList* at = gdk_window_peek_children(content); at != nullptr; at = at->next) {
    GdkWindow* child = GDK_WINDOW(at->data);
    if (!gdk_window_is_visible(child)) continue;
    int left = 0;
    int top = 0;
    gdk_window_get_position(child, &left, &top);
    if (x >= left && x < left + gdk_window_get_width(child) && y >= top && y < top + gdk_window_get_height(child)) {
      x -= left;
      y -= top;
      return child;
    }
  }
  return content;
}

// 1,000 moves over `content` shown from `viewFrom`; with `searchGaps` the
// floor also finds the gap under each position by a bare binary search.
void hoverMoves(benchmark::State& state, const TimelineStripContent& day, Instant viewFrom, bool searchGaps,
                const char* ratioName) {
  // The window first, so the strip leaves it before it goes.
  Gtk::OffscreenWindow window;
  TimelineStrip strip(TimelineStripActions{});
  strip.setContent(day);
  std::vector<Instant> gapStarts;
  for (const TimelineStripGap& gap : day.gaps) gapStarts.push_back(gap.start);
  window.set_size_request(kPaneWidth, kViewportHeight);
  window.add(strip);
  window.show_all();
  for (int i = 0; i < 200 && strip.layout().get_allocated_height() < kViewportHeight / 2; ++i) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
  }
  // The working morning in view.
  const double top = strip.geometry().offsetAt(viewFrom);
  strip.scroller().get_vadjustment()->set_value(top);
  for (int i = 0; i < 20; ++i) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
  }
  Gtk::Layout& layout = strip.layout();
  GdkWindow* content = layout.get_bin_window()->gobj();
  GdkWindow* toplevel = window.get_window()->gobj();
  const int width = layout.get_allocated_width();
  const int height = layout.get_allocated_height();
  auto bare = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  bench::PairedRatio ratio;
  constexpr int kMoves = 1000;
  const double x = width / 2.0;
  // Below the header and above the zoom band, which are windows of their own.
  auto pointerY = [&](int move) { return top + kStripHeaderHeight + 40 + (move * 7) % (height - 110); };
  qv::testing::PointerCrossings crossings(content);
  for (auto _ : state) {
    double ours = 0;
    double floor = 0;
    for (int move = 0; move < kMoves; ++move) {
      const double y = pointerY(move);
      double localX = x;
      double localY = y;
      GdkWindow* target = windowUnder(content, localX, localY);
      // A move is what the widget gets from X: the crossing events when the
      // pointer goes into another window, the motion, then the frame's
      // layout and the paint of what the handlers invalidated.
      Clock::time_point started = Clock::now();
      crossings.moveTo(target, localX, localY);
      gtk_container_check_resize(GTK_CONTAINER(window.gobj()));
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_process_updates(toplevel, TRUE);
      G_GNUC_END_IGNORE_DEPRECATIONS
      ours += secondsSince(started);

      started = Clock::now();
      const TimelineAxisGeometry g = strip.geometry();
      std::vector<TimelineRect> rects;
      for (const TimelineStripSpan& span : strip.content().spans) {
        TimelineRect r = timelineSpanRect(g, span.start, span.end, width);
        r.y -= top;
        if (r.y + r.height >= 0 && r.y <= height) rects.push_back(r);
      }
      std::vector<double> lines = {y - top};
      for (Instant tick : timelineVisibleTicks(g)) {
        const double at = g.offsetAt(tick) + kStripHeaderHeight - top;
        if (at >= 0 && at <= height) lines.push_back(at);
      }
      {
        auto cr = Cairo::Context::create(bare);
        paintBare(cr, rects, lines, width);
      }
      if (searchGaps) {
        const Instant at = g.timeAt(y - kStripHeaderHeight);
        auto found = std::upper_bound(gapStarts.begin(), gapStarts.end(), at);
        benchmark::DoNotOptimize(found);
      }
      floor += secondsSince(started);
    }
    if (!strip.hoverTime() || *strip.hoverTime() != strip.timeAtContentY(pointerY(kMoves - 1))) {
      state.SkipWithError("the strip did not follow the pointer");
      break;
    }
    ratio.add(ours, floor);
    state.counters["ms_per_move"] = ours * 1000.0 / kMoves;
    state.counters["floor_ms_per_move"] = floor * 1000.0 / kMoves;
  }
  ratio.report(state, ratioName, 2.0);
}

void BM_HoverMoves(benchmark::State& state) {
  hoverMoves(state, contentOf(busySpans(), busyPolicy()), kDay + 9h, false, "hover_over_bare_cairo");
}

// 40 gaps between 40 blocks over the whole day: six of 95 minutes
// (compressed), the rest of 10.
TimelineStripContent gappyDay() {
  TimelineStripContent content;
  content.dayStart = kDay;
  content.dayEnd = kDay + 24h;
  content.workingWindow = TimelineStripInterval{kDay + 8h, kDay + 18h};
  Instant at = kDay;
  const Duration block = (24h - 6 * 95min - 34 * 10min) / 40;
  for (int i = 0; i < 40; ++i) {
    const Duration gap = i % 7 == 0 ? Duration(95min) : Duration(10min);
    content.gaps.push_back({at, at + gap, "No recorded activity", "No recorded activity"});
    at += gap;
    TimelineStripSpan span;
    span.id = "block-" + std::to_string(i);
    span.suggestion = i % 2 == 0;
    span.start = at;
    span.end = i == 39 ? kDay + 24h : at + block;
    span.title = "Task " + std::to_string(i);
    span.label = "Quill";
    span.task = span.title;
    span.visualIdentity = "project:quill-" + std::to_string(i % 5);
    content.spans.push_back(span);
    at = span.end;
  }
  return content;
}

void BM_HoverMovesOverGaps(benchmark::State& state) {
  hoverMoves(state, gappyDay(), kDay + 7h, true, "hover_over_gaps_over_bare_floor");
}
BENCHMARK(BM_HoverMovesOverGaps)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_HoverMoves)->Unit(benchmark::kMillisecond)->Iterations(5);

// One pointer event on `window` at local y, with the root y as given.
void sendDragEvent(GdkWindow* window, GdkEventType type, double y, double rootY) {
  GdkEvent* event = gdk_event_new(type);
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.x = 40;
    event->motion.y = y;
    event->motion.x_root = 40;
    event->motion.y_root = rootY;
    event->motion.state = GDK_BUTTON1_MASK;
    event->motion.time = GDK_CURRENT_TIME;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.x = 40;
    event->button.y = y;
    event->button.x_root = 40;
    event->button.y_root = rootY;
    event->button.button = 1;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    event->button.time = GDK_CURRENT_TIME;
  }
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void BM_DragMoves(benchmark::State& state) {
  TimelineStripContent day = contentOf(busySpans(), busyPolicy());
  // The block dragged: one of the working morning's, selected alone.
  const std::size_t dragged = 120;
  day.spans[dragged].selected = true;
  day.spans[dragged].soleSelection = true;
  const std::string draggedId = day.spans[dragged].id;
  Gtk::OffscreenWindow window;
  TimelineStripActions actions;
  TimelineStrip* shown = nullptr;
  int previews = 0;
  // The view's part of a preview: the pending blocks and the faded original.
  actions.previewManipulation = [&](const std::string&, Instant start, Instant end, bool) {
    TimelineStripContent next = shown->content();
    next.pendingPreview = {{start, end}};
    next.pendingValid = true;
    next.spans[dragged].inPendingPreview = true;
    shown->setContent(std::move(next));
    ++previews;
  };
  actions.clearBoundaryPreview = [&] {
    TimelineStripContent next = shown->content();
    next.pendingPreview.clear();
    next.spans[dragged].inPendingPreview = false;
    shown->setContent(std::move(next));
  };
  TimelineStrip strip(actions);
  shown = &strip;
  strip.setContent(day);
  window.set_size_request(kPaneWidth, kViewportHeight);
  window.add(strip);
  window.show_all();
  for (int i = 0; i < 200 && strip.layout().get_allocated_height() < kViewportHeight / 2; ++i) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
  }
  const double top = strip.geometry().offsetAt(day.spans[dragged].start) - 200;
  strip.scroller().get_vadjustment()->set_value(top);
  for (int i = 0; i < 20; ++i) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
  }
  TimelineBlock* block = strip.blockFor(draggedId);
  if (block == nullptr || !block->get_window()) {
    state.SkipWithError("the dragged block is not shown");
    return;
  }
  GdkWindow* blockWindow = block->get_window()->gobj();
  GdkWindow* content = strip.layout().get_bin_window()->gobj();
  GdkWindow* toplevel = window.get_window()->gobj();
  bench::PairedRatio ratio;
  constexpr int kMoves = 200;
  const double pressY = block->get_allocated_height() / 2.0;
  auto frame = [&] {
    gtk_container_check_resize(GTK_CONTAINER(window.gobj()));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(toplevel, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  };
  for (auto _ : state) {
    double ours = 0;
    double floor = 0;
    previews = 0;
    sendDragEvent(blockWindow, GDK_BUTTON_PRESS, pressY, 1000);
    for (int move = 1; move <= kMoves; ++move) {
      // Down 100 pixels and back, a pixel a move.
      const int offset = move <= kMoves / 2 ? move : kMoves - move;
      Clock::time_point started = Clock::now();
      sendDragEvent(blockWindow, GDK_MOTION_NOTIFY, pressY + offset, 1000 + offset);
      frame();
      ours += secondsSince(started);

      started = Clock::now();
      gdk_window_invalidate_rect(content, nullptr, TRUE);
      frame();
      floor += secondsSince(started);
    }
    block->cancelManipulation();
    sendDragEvent(blockWindow, GDK_BUTTON_RELEASE, pressY, 1000);
    if (previews < kMoves / 2) {
      state.SkipWithError("the drag previewed too little");
      break;
    }
    ratio.add(ours, floor);
    state.counters["ms_per_move"] = ours * 1000.0 / kMoves;
    state.counters["floor_ms_per_move"] = floor * 1000.0 / kMoves;
  }
  ratio.report(state, "drag_over_repaint", 2.0);
}
BENCHMARK(BM_DragMoves)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qv::timeline

int main(int argc, char** argv) {
  auto application = Gtk::Main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
