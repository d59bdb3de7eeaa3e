// Themes installed on the screen: the CSS parses, the frame styles its
// subtree with the theme its mode picks, and switches at run time.
#include "quillvane/theme/app_frame.h"

#include <gtest/gtest.h>

#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

class AppFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  guint32 backgroundOf(AppFrame& frame) {
    testing::pumpEvents();
    auto image = testing::renderWidget(frame);
    return testing::pixelAt(image, 5, 5);
  }

  testing::TestWindow window_;
};

TEST_F(AppFrameTest, EveryThemeParses) {
  MaterialTheme material;
  std::vector<AppTheme> themes = {
      material.light(), material.dark(),
      material.themeFor(ColorScheme::fromSeed(Rgba::fromRgb(0xF6A00C), Brightness::light), "seed-light"),
      material.themeFor(ColorScheme::fromSeed(Rgba::fromRgb(0x1565C0), Brightness::dark), "seed-dark")};
  for (const AppTheme& theme : themes) {
    auto provider = Gtk::CssProvider::create();
    std::string problems;
    provider->signal_parsing_error().connect(
        [&](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& error) {
          problems += std::to_string(section->get_start_line() + 1) + ": " + error.what() + "\n";
        });
    EXPECT_NO_THROW(provider->load_from_data(theme.css)) << theme.cssClass;
    EXPECT_EQ(problems, "") << theme.cssClass;
  }
}

TEST_F(AppFrameTest, ModeSwitchesTheThemeAtRunTime) {
  MaterialTheme material;
  AppFrame frame("Quillvane", material.light(), material.dark(), ThemeMode::light);
  Gtk::Label content("hello");
  frame.add(content);
  window_.add(frame);
  window_.showAndWait();
  int switches = 0;
  frame.signalThemeChanged().connect([&] { ++switches; });

  EXPECT_EQ(frame.brightness(), Brightness::light);
  EXPECT_TRUE(frame.get_style_context()->has_class(material.light().cssClass));
  EXPECT_EQ(backgroundOf(frame), MaterialTheme::lightScheme().surface.argb());

  frame.setThemeMode(ThemeMode::dark);
  EXPECT_EQ(switches, 1);
  EXPECT_FALSE(frame.get_style_context()->has_class(material.light().cssClass));
  EXPECT_TRUE(frame.get_style_context()->has_class(material.dark().cssClass));
  EXPECT_EQ(backgroundOf(frame), MaterialTheme::darkScheme().surface.argb());
  Gdk::RGBA text = content.get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
  EXPECT_NEAR(text.get_red(), MaterialTheme::darkScheme().onSurface.redFraction(), 0.01);
}

// Themes of their own, so no other test in the process has installed them.
TEST_F(AppFrameTest, OnlyTheThemeInUseIsInstalledUntilTheFrameTurnsToTheOther) {
  MaterialTheme material(TextStyles{"\"Lazy Theme Test\", sans-serif", "monospace"});
  const AppTheme light = material.light();
  const AppTheme dark = material.dark();
  AppFrame frame("Quillvane", light, dark, ThemeMode::light);
  Gtk::Label content("hello");
  frame.add(content);
  window_.add(frame);
  window_.showAndWait();
  EXPECT_TRUE(isThemeInstalled(light.cssClass));
  EXPECT_FALSE(isThemeInstalled(dark.cssClass));

  frame.setThemeMode(ThemeMode::dark);
  EXPECT_TRUE(isThemeInstalled(dark.cssClass));
  EXPECT_EQ(backgroundOf(frame), MaterialTheme::darkScheme().surface.argb());

  // Turning back needs nothing new: the light theme stayed installed.
  frame.setThemeMode(ThemeMode::light);
  EXPECT_EQ(backgroundOf(frame), MaterialTheme::lightScheme().surface.argb());
}

TEST_F(AppFrameTest, SystemModeFollowsTheDesktopPreference) {
  auto settings = Gtk::Settings::get_default();
  settings->property_gtk_application_prefer_dark_theme() = false;
  AppFrame frame("Quillvane", MaterialTheme().light(), MaterialTheme().dark(), ThemeMode::system);
  EXPECT_EQ(frame.brightness(), Brightness::light);

  settings->property_gtk_application_prefer_dark_theme() = true;
  EXPECT_EQ(frame.brightness(), Brightness::dark);
  EXPECT_EQ(frame.activeTheme().cssClass, MaterialTheme().dark().cssClass);
  frame.setThemeMode(ThemeMode::light);
  EXPECT_EQ(frame.brightness(), Brightness::light);
  settings->property_gtk_application_prefer_dark_theme() = false;
}

TEST_F(AppFrameTest, DialogsShareTheFramesTheme) {
  MaterialTheme material;
  AppFrame frame("Quillvane", material.light(), material.dark(), ThemeMode::light);
  Gtk::Dialog dialog("About");
  frame.shareThemeWith(dialog);
  EXPECT_TRUE(dialog.get_style_context()->has_class(material.light().cssClass));
  frame.setThemeMode(ThemeMode::dark);
  EXPECT_TRUE(dialog.get_style_context()->has_class(material.dark().cssClass));
  EXPECT_FALSE(dialog.get_style_context()->has_class(material.light().cssClass));
}

TEST_F(AppFrameTest, OfFindsTheEnclosingFrame) {
  AppFrame frame("Quillvane", MaterialTheme().light(), MaterialTheme().dark(), ThemeMode::light);
  Gtk::Box box;
  Gtk::Label inner("x");
  box.add(inner);
  frame.add(box);
  EXPECT_EQ(AppFrame::of(inner), &frame);
  Gtk::Label loose("y");
  EXPECT_EQ(AppFrame::of(loose), nullptr);
}

}  // namespace
}  // namespace qv
