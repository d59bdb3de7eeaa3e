// The inspector's Title field on a busy day against a bare Gtk::Entry.
//
// BM_TitleKeystrokes: a day of 300 spans (Epochs and suggestions, 30
// privacy rules, 10 of them regular expressions) lies in the controller;
// one suggestion is selected and the inspector beside it shows its form in
// a mapped window. 1,000 keystrokes (press and release, as the display
// delivers them) go into its Title field, the loop turned after each so
// every handler and rebuild runs; the floor is the same 1,000 keystrokes
// into a bare Gtk::Entry in a window of the same size. The panel publishes
// its draft into the controller without notifying it and asks for no
// preview per keystroke: the controller's notifications are counted and
// reported ("notifications", expected 0). The title field is the plain
// entry the inspector shows without an Epoch store, so the completion list's
// own search is not part of this figure.
//
// Each iteration times ours and the floor back to back; the reported ratio
// ("keystrokes_vs_bare_entry") is the median of the pairs
// (bench/common/paired_ratio.h). Target: within 3. Needs a display
// (`make bench` runs it inside scripts/test-session).
#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/paired_ratio.h"
#include "bench/common/timeline_controller_peer.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_inspector.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;
using autotracking::AutotrackingPrivacyAction;
using autotracking::AutotrackingPrivacyMatchKind;
using autotracking::AutotrackingPrivacyPolicy;
using autotracking::AutotrackingPrivacyRule;
using autotracking::AutotrackingPrivacyTarget;

constexpr int kSpans = 300;
constexpr int kKeystrokes = 1000;

std::vector<ProductionTimelineSpan> busyDay(Instant dayStart) {
  std::vector<ProductionTimelineSpan> spans;
  for (int i = 0; i < kSpans; ++i) {
    ProductionTimelineSpan span;
    span.id = "span-" + std::to_string(i);
    span.kind = i % 3 == 0 ? ProductionTimelineSpanKind::epoch : ProductionTimelineSpanKind::suggestion;
    span.start = dayStart + 6h + std::chrono::minutes(3 * i);
    span.end = span.start + 3min;
    span.title = "Work " + std::to_string(i % 7);
    autotracking::AutotrackingReviewConstituent piece;
    piece.id = "piece-" + std::to_string(i);
    piece.startAt = span.start;
    piece.endAt = span.end;
    piece.displayApp = i % 2 == 0 ? "Editor" : "Browser";
    piece.displayTitle = span.title;
    span.constituents = {piece};
    spans.push_back(std::move(span));
  }
  return spans;
}

std::shared_ptr<const AutotrackingPrivacyPolicy> thirtyRules() {
  auto policy = std::make_shared<AutotrackingPrivacyPolicy>();
  for (int i = 0; i < 30; ++i) {
    AutotrackingPrivacyRule rule;
    rule.id = "rule-" + std::to_string(i);
    rule.target = i % 2 == 0 ? AutotrackingPrivacyTarget::windowTitle : AutotrackingPrivacyTarget::appName;
    rule.matchKind = i % 3 == 0 ? AutotrackingPrivacyMatchKind::regexp : AutotrackingPrivacyMatchKind::literal;
    rule.pattern = i % 3 == 0 ? "^Private (note|call) " + std::to_string(i) + "$" : "Secret " + std::to_string(i);
    rule.actions = {AutotrackingPrivacyAction::redactTitle};
    policy->rules.push_back(std::move(rule));
  }
  return policy;
}

guint16 keycodeOf(guint keyval) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                        &count) &&
      count > 0) {
    code = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  return code;
}

void sendKey(Gtk::Window& window, guint keyval, guint16 keycode, bool press) {
  GdkEvent* event = gdk_event_new(press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.hardware_keycode = keycode;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void pump() {
  for (int turn = 0; turn < 10000 && g_main_context_pending(nullptr); ++turn) g_main_context_iteration(nullptr, false);
}

void giveKeyboardFocus(Gtk::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void showWindow(Gtk::Window& window) {
  window.set_default_size(420, 760);
  window.set_decorated(false);
  window.show_all();
  while (!window.get_mapped()) g_main_context_iteration(nullptr, true);
  pump();
  giveKeyboardFocus(window);
  pump();
}

// Lower-case letters and blanks, as a person types a title.
std::vector<guint> keystrokes() {
  std::vector<guint> keys;
  const std::string text = "planning the quarterly review with the design team ";
  for (int i = 0; i < kKeystrokes; ++i) {
    const char c = text[static_cast<std::size_t>(i) % text.size()];
    keys.push_back(c == ' ' ? GDK_KEY_space : gdk_unicode_to_keyval(static_cast<guint32>(c)));
  }
  return keys;
}

double type(Gtk::Window& window, const std::vector<guint>& keys, const std::vector<guint16>& codes) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    sendKey(window, keys[i], codes[i], true);
    sendKey(window, keys[i], codes[i], false);
    pump();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TitleKeystrokes(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  Gtk::Main::init_gtkmm_internals();
  if (auto settings = Gtk::Settings::get_default()) settings->property_gtk_enable_animations() = false;

  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy{thirtyRules()};
  auto ui = std::make_shared<autotracking::AutotrackingUiState>();
  ui->profileId = "bench";
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>> runtime{ui};
  ValueNotifier<autotracking::AutotrackingReviewPresetSelectionState> preset{
      autotracking::AutotrackingReviewPresetSelectionState{}};
  ProductionDayTimelineCollaborators c;
  c.reviewService = autotracking::AutotrackingReviewService::create(policy, nullptr, "bench", nullptr, nullptr);
  c.runtimeState = &runtime;
  c.privacyState = &policy;
  c.reviewPresetState = &preset;
  auto controller = ProductionDayTimelineController::create(std::move(c));
  ProductionDayTimelineControllerTestPeer::setLoadedSpans(*controller, busyDay(controller->window().start()));
  int notifications = 0;
  auto watch = controller->addListener([&notifications] { ++notifications; });

  TimelineInspectorInputs inputs;
  inputs.controller = controller;
  TimelineInspector inspector(inputs);
  Gtk::Window window;
  window.add(inspector);
  controller->selectSingle("span-1");
  inspector.update(false);
  showWindow(window);
  Gtk::Entry* title = inspector.panel()->titleEntry();
  if (title == nullptr) {
    state.SkipWithError("the inspector shows no title field");
    return;
  }
  title->grab_focus();
  pump();

  Gtk::Window bareWindow;
  Gtk::Entry bare;
  bareWindow.add(bare);
  showWindow(bareWindow);
  bare.grab_focus();
  pump();

  const std::vector<guint> keys = keystrokes();
  std::vector<guint16> codes;
  for (guint key : keys) codes.push_back(keycodeOf(key));

  bench::PairedRatio ratio;
  bool draftFollowed = true;
  notifications = 0;
  for (auto _ : state) {
    state.PauseTiming();
    title->set_text("");
    bare.set_text("");
    pump();
    giveKeyboardFocus(window);
    title->grab_focus();
    pump();
    const int before = notifications;
    state.ResumeTiming();
    const double ours = type(window, keys, codes);
    state.PauseTiming();
    giveKeyboardFocus(bareWindow);
    bare.grab_focus();
    pump();
    state.ResumeTiming();
    const double floor = type(bareWindow, keys, codes);
    ratio.add(ours, floor);
    state.PauseTiming();
    const auto& draft = controller->inspectorDraft();
    draftFollowed = draftFollowed && title->get_text().size() == keys.size() && bare.get_text().size() == keys.size() &&
                    draft && draft->title == title->get_text();
    state.counters["notifications"] = notifications - before;
    state.ResumeTiming();
  }
  if (!draftFollowed) state.SkipWithError("a keystroke was lost or the draft did not follow the title");
  ratio.report(state, "keystrokes_vs_bare_entry", 1.0);
  state.counters["spans"] = kSpans;
  state.counters["keystrokes"] = kKeystrokes;
  state.counters["target"] = 3.0;
  watch = {};
  window.remove();
  controller->dispose();
}

BENCHMARK(BM_TitleKeystrokes)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
