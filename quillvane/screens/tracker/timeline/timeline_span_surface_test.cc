// The block surface: identity colours, the two halves of a title, the
// privacy state's label, and what a block shows at each size.
#include "quillvane/screens/tracker/timeline/timeline_span_surface.h"

#include <gtest/gtest.h>

#include <cairomm/surface.h>
#include <pangomm/init.h>

#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"
#include "quillvane/screens/tracker/timeline/timeline_privacy.h"
#include "quillvane/theme/material_theme.h"

namespace qv::timeline {
namespace {

using autotracking::AutotrackingPrivacyAction;
using Icon = TimelineBlockIcon;

TEST(TimelineSurface, IdentityColoursIgnoreCaseAndKeepFixedHues) {
  EXPECT_EQ(colorForCategory("Project@Task", Brightness::light), colorForCategory("project@task", Brightness::light));
  EXPECT_EQ(colorForCategory("EPOCH:Général", Brightness::dark), colorForCategory("epoch:général", Brightness::dark));
  EXPECT_NE(colorForCategory("epoch:general", Brightness::light), colorForCategory("epoch:general", Brightness::dark));

  // Frozen once from an independent FNV-1a over UTF-16 and an HSL conversion.
  struct Case {
    const char* key;
    std::uint32_t hash;
    Rgba light;
    Rgba dark;
  };
  const Case cases[] = {
      {"project@task", 817234583u, Rgba{201, 110, 54, 255}, Rgba{210, 133, 86, 255}},
      {"epoch:general", 2228533212u, Rgba{201, 83, 54, 255}, Rgba{210, 111, 86, 255}},
      {"workspace:team-a", 2746171739u, Rgba{199, 54, 201, 255}, Rgba{208, 86, 210, 255}},
      {"app:editor", 933021875u, Rgba{54, 201, 140, 255}, Rgba{86, 210, 158, 255}},
      {"related:browser", 407458714u, Rgba{137, 54, 201, 255}, Rgba{156, 86, 210, 255}},
      // A character above U+FFFF counts as its two surrogates.
      {"epoch:\U0001F600 party", 2339551077u, Rgba{201, 54, 61, 255}, Rgba{210, 86, 92, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(stableIdentityHash(c.key), c.hash);
    EXPECT_EQ(colorForCategory(c.key, Brightness::light), c.light);
    EXPECT_EQ(colorForCategory(c.key, Brightness::dark), c.dark);
  }
  EXPECT_EQ(stableIdentityHash(""), 2166136261u);
}

TEST(TimelineSurface, TitlesSplitIntoCategoryAndTask) {
  struct Case {
    const char* title;
    const char* category;
    const char* task;
  };
  for (const Case& c : {Case{"@Bug fix", "general", "Bug fix"}, Case{"Planning", "Planning", ""},
                        Case{"Quill@Release@notes", "Quill", "Release@notes"}, Case{"", "general", ""},
                        Case{"Ops@", "Ops", ""}}) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(timelineCategory(c.title), c.category);
    EXPECT_EQ(timelineTask(c.title), c.task);
  }
}

TEST(TimelineSurface, ThePrivacyLabelTakesTheFirstMatch) {
  struct Case {
    std::set<AutotrackingPrivacyAction> actions;
    bool isPrivate;
    bool treated;
    const char* label;
  };
  const Case cases[] = {
      {{AutotrackingPrivacyAction::countAsBreak}, true, true, "Private"},
      {{AutotrackingPrivacyAction::forcePrivate, AutotrackingPrivacyAction::countAsBreak}, false, true, "Private"},
      {{AutotrackingPrivacyAction::countAsBreak, AutotrackingPrivacyAction::localOnly}, false, true, "Break"},
      {{AutotrackingPrivacyAction::localOnly, AutotrackingPrivacyAction::neverSuggest}, false, true, "On this device"},
      {{AutotrackingPrivacyAction::neverSuggest}, false, true, "Not suggested"},
      {{}, false, true, "Privacy rule"},
      {{}, false, false, "Standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ((ProductionTimelinePrivacyState{c.actions, c.isPrivate, c.treated}.label()), c.label);
  }
}

TimelineSpanSurface surfaceOf(double width, double height) {
  TimelineSpanSurface s;
  s.key = "production-span-a";
  s.label = "Quill";
  s.task = "Release notes";
  s.durationText = "1h 5m";
  s.visualIdentity = "project:quill";
  s.width = width;
  s.height = height;
  return s;
}

TEST(TimelineSurface, WhatABlockShowsFollowsItsSize) {
  struct Case {
    double width;
    double height;
    bool suggestion;
    bool lock;
    std::string note;
    TimelineSurfaceContent content;
    TimelineBlockTextLayout text;
    std::vector<Icon> icons;
  };
  using C = TimelineSurfaceContent;
  const Case cases[] = {
      // A block 95 pixels wide never shows text, only icons.
      {95, 200, true, true, "checked", C::blockIcons, {}, {Icon::lock, Icon::suggestionDot, Icon::notes}},
      {95, 200, false, false, "  ", C::blockIcons, {}, {}},
      // 43 pixels wide: only the lock.
      {43, 200, true, true, "checked", C::lockOnly, {}, {}},
      {43, 200, true, false, "checked", C::nothing, {}, {}},
      // 200 x 30: the label only; the task at 46; the duration at 64.
      {200, 30, false, false, "", C::blockText, {true, false, false, false, false, false}, {}},
      {200, 45, false, false, "", C::blockText, {true, false, false, false, false, false}, {}},
      {200, 46, false, false, "", C::blockText, {true, true, false, false, false, false}, {}},
      {200, 63, false, false, "", C::blockText, {true, true, false, false, false, false}, {}},
      {200, 64, true, true, "a note", C::blockText, {true, true, true, true, true, true}, {}},
      // 29 pixels tall is not roomy, whatever the width.
      {200, 29, false, true, "", C::blockIcons, {}, {Icon::lock}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    TimelineSpanSurface s = surfaceOf(c.width, c.height);
    s.suggestion = c.suggestion;
    s.note = c.note;
    s.privacyMark = c.lock;
    if (c.lock) s.lock = "Privacy rule";
    const TimelineSpanSurfaceLayout layout = layoutTimelineSpanSurface(s);
    EXPECT_EQ(layout.content, c.content);
    EXPECT_EQ(layout.text, c.text);
    EXPECT_EQ(layout.icons, c.icons);
    EXPECT_EQ(layout.lockRect.has_value(), c.lock && c.content != C::nothing);
  }
}

TEST(TimelineSurface, APrivacyMarkWithoutALockShowsAPlainLockAndAnEmptyTaskIsNoRow) {
  TimelineSpanSurface s = surfaceOf(60, 20);
  s.privacyMark = true;
  EXPECT_EQ(layoutTimelineSpanSurface(s).icons, std::vector<Icon>{Icon::plainLock});
  s = surfaceOf(200, 80);
  s.task.clear();
  EXPECT_FALSE(layoutTimelineSpanSurface(s).text.task);
  EXPECT_TRUE(layoutTimelineSpanSurface(s).text.duration);
}

TEST(TimelineSurface, EmphasisFollowsSelectionKindAndHover) {
  TimelineSpanSurface s = surfaceOf(200, 80);
  s.suggestion = true;
  EXPECT_DOUBLE_EQ(TimelineSurfaceEmphasis::of(s, Brightness::light).fillOpacity, 0.34);
  s.suggestion = false;
  EXPECT_DOUBLE_EQ(TimelineSurfaceEmphasis::of(s, Brightness::light).fillOpacity, 0.50);
  EXPECT_DOUBLE_EQ(TimelineSurfaceEmphasis::of(s, Brightness::light).borderWidth, 0);
  s.selected = true;
  s.hovered = true;
  const TimelineSurfaceEmphasis selected = TimelineSurfaceEmphasis::of(s, Brightness::light);
  EXPECT_DOUBLE_EQ(selected.fillOpacity, 0.62);
  EXPECT_DOUBLE_EQ(selected.borderWidth, 2);
  EXPECT_DOUBLE_EQ(selected.glowOpacity, 0.40);
  EXPECT_EQ(selected.colour, colorForCategory("project:quill", Brightness::light));
  s.selected = false;
  s.hovered = false;
  const TimelineSurfaceEmphasis rest = TimelineSurfaceEmphasis::of(s, Brightness::light);
  const TimelineSurfaceEmphasis half = TimelineSurfaceEmphasis::between(rest, selected, 0.5);
  EXPECT_DOUBLE_EQ(half.fillOpacity, 0.56);
  EXPECT_DOUBLE_EQ(half.borderWidth, 1);
  EXPECT_EQ(TimelineSurfaceEmphasis::between(rest, selected, 1.7), selected);
}

// The pixel at (x, y) of an ARGB32 image, unpremultiplied.
Rgba pixelAt(const Cairo::RefPtr<Cairo::ImageSurface>& image, int x, int y) {
  image->flush();
  const unsigned char* row = image->get_data() + y * image->get_stride();
  const auto* p = row + x * 4;
  const int a = p[3];
  auto un = [a](int v) { return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255, v * 255 / a)); };
  return Rgba{un(p[2]), un(p[1]), un(p[0]), static_cast<std::uint8_t>(a)};
}

TEST(TimelineSurface, AMaskedSuggestionIsPaintedInItsIdentityColourWithItsDot) {
  Pango::init();
  const TimelineStripPalette palette = TimelineStripPalette::of(MaterialTheme::lightScheme());
  TimelineSpanSurface s = surfaceOf(200, 80);
  s.masked = true;
  s.suggestion = true;
  s.label = "Private";
  s.task.clear();
  s.separators = {40};
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 200, 80);
  paintTimelineSpanSurface(Cairo::Context::create(image), s, palette);
  const Rgba identity = colorForCategory("project:quill", palette.brightness);
  EXPECT_EQ(pixelAt(image, 1, 40), identity) << "the stripe on the left";
  const Rgba dot = pixelAt(image, 200 - 4 - 4, 1 + 4 + 4);
  EXPECT_EQ(dot, palette.primary) << "the suggestion dot";
  const Rgba fill = pixelAt(image, 150, 70);
  EXPECT_NEAR(fill.alpha, 0.34 * 255, 2) << "a suggestion's tint";
  EXPECT_FALSE(layoutTimelineSpanSurface(s).text.task) << "no task for a masked block";
  // The separator, a darker line at its offset.
  const Rgba line = pixelAt(image, 150, 40);
  EXPECT_GT(line.alpha, fill.alpha);
  EXPECT_EQ(pixelAt(image, 100, 0).alpha, 0) << "one pixel of room above";
}

}  // namespace
}  // namespace qv::timeline
