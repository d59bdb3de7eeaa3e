#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/engine.h"

namespace qv::engine {
namespace {

// Iterates the main loop until `done` holds; false if that takes unreasonably long.
bool runUntil(const std::function<bool()>& done) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      20, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!done() && !expired) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!expired) {
    g_source_remove(guard);
  }
  return done();
}

class EngineViewTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  }

  void TearDown() override {
    if (window != nullptr) {
      gtk_widget_destroy(window);
    }
  }

  GtkWidget* addView(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    QvEngineProject* project = qv_engine_project_new();
    qv_engine_project_set_entrypoint_arguments(project, argv.data());
    view = qv_engine_view_new(project);
    qv_engine_project_unref(project);
    for (std::string& argument : arguments) {
      argument.assign(argument.size(), '#');  // the project keeps its own copy
    }
    gtk_widget_show(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    return view;
  }

  GtkWidget* root() const { return gtk_bin_get_child(GTK_BIN(view)); }

  bool startApplication() {
    gtk_widget_show(window);
    return runUntil([this] { return root() != nullptr; });
  }

  Value report() const { return Value::parse(gtk_entry_get_text(GTK_ENTRY(root()))); }

  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
};

TEST_F(EngineViewTest, EntryPointRunsAfterRealizationWithTheProjectsArguments) {
  addView({"--log-level=debug", "two words", "\xc3\xbc"});
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(root(), nullptr) << "started before the view was realized";

  ASSERT_TRUE(startApplication());

  Value handedOver = report();
  EXPECT_EQ(handedOver["arguments"], (Value{"--log-level=debug", "two words", "\xc3\xbc"}));
  EXPECT_TRUE(handedOver["terminated"].get<bool>());
  EXPECT_TRUE(handedOver["window"].get<bool>());
  EXPECT_EQ(handedOver["assetDirectory"].get<std::string>(),
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "data").string());
}

// The application library's load holds the loader's lock, which the first
// paint's own library loads would wait for: the window paints first.
TEST_F(EngineViewTest, TheWindowPaintsItsFirstFrameBeforeTheApplicationStarts) {
  struct Counts {
    int paints = 0;
    int paintsWhenMounted = -1;
  } counts;
  addView({});
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, Counts* seen) -> gboolean {
                     ++seen->paints;
                     return FALSE;
                   }),
                   &counts);
  g_signal_connect(view, "add", G_CALLBACK(+[](GtkContainer*, GtkWidget*, Counts* seen) {
                     seen->paintsWhenMounted = seen->paints;
                   }),
                   &counts);

  ASSERT_TRUE(startApplication());

  EXPECT_GE(counts.paintsWhenMounted, 1);
}

// A window that shows no frame (hidden, or held back by a compositor) must
// not keep the application from starting.
TEST_F(EngineViewTest, AViewRealizedInAWindowThatNeverPaintsStartsTheApplicationAllTheSame) {
  addView({"undrawn"});
  gtk_widget_realize(view);
  ASSERT_TRUE(gtk_widget_get_realized(view));
  EXPECT_FALSE(gtk_widget_get_mapped(window));

  ASSERT_TRUE(runUntil([this] { return root() != nullptr; }));

  EXPECT_EQ(report()["arguments"], (Value{"undrawn"}));
}

TEST_F(EngineViewTest, NoArgumentsReachTheEntryPointAsAnEmptyList) {
  addView({});
  ASSERT_TRUE(startApplication());
  EXPECT_EQ(report()["arguments"], Value::array());
}

TEST_F(EngineViewTest, FocusGivenToTheViewEarlyMovesIntoTheRootOnceMounted) {
  addView({});
  gtk_widget_show(window);
  gtk_widget_grab_focus(view);

  ASSERT_TRUE(runUntil([this] { return root() != nullptr; }));

  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), root());
}

TEST_F(EngineViewTest, TheRootFillsTheView) {
  addView({});
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  ASSERT_TRUE(startApplication());
  ASSERT_TRUE(runUntil([this] { return gtk_widget_get_allocated_height(root()) == 200; }));
  EXPECT_EQ(gtk_widget_get_allocated_width(root()), 300);
}

TEST_F(EngineViewTest, RegistrarsConnectPluginsToTheApplicationsChannels) {
  addView({});
  PluginRegistry* registry = qv_engine_view_get_registry(view);
  PluginRegistrar* registrar = registry->registrarForPlugin("FixturePlugin");
  EXPECT_EQ(registry->registrarForPlugin("FixturePlugin"), registrar);
  EXPECT_NE(registry->registrarForPlugin("OtherPlugin"), registrar);
  registry->releaseRegistrar(registrar);
  EXPECT_EQ(registrar->pluginName(), "FixturePlugin");
  EXPECT_EQ(registrar->view(), view);
  EXPECT_EQ(registrar->window(), GTK_WINDOW(window));
  ASSERT_TRUE(startApplication());

  MethodChannel channel(registrar->messenger(), "fixture/echo", ChannelSide::Platform);
  std::optional<MethodOutcome> outcome;
  channel.invokeMethod("hello", {1, 2.5}, [&outcome](MethodOutcome result) { outcome = std::move(result); });
  ASSERT_TRUE(runUntil([&outcome] { return outcome.has_value(); }));

  ASSERT_TRUE(outcome->ok());
  EXPECT_EQ(outcome->value(), (Value{{"method", "hello"}, {"arguments", {1, 2.5}}}));
}

// Records, when released, what the plugin could still reach.
class ProbePlugin : public Plugin {
 public:
  struct Seen {
    std::string name;
    bool rootStillMounted;
    bool windowStillReachable;
  };

  ProbePlugin(std::string name, PluginRegistrar& registrar, GtkWidget* window, std::vector<Seen>& seen)
      : name_(std::move(name)), registrar_(registrar), window_(window), seen_(seen) {}

  ~ProbePlugin() override {
    seen_.push_back({name_, gtk_bin_get_child(GTK_BIN(registrar_.view())) != nullptr,
                     registrar_.window() == GTK_WINDOW(window_)});
  }

 private:
  std::string name_;
  PluginRegistrar& registrar_;
  GtkWidget* window_;
  std::vector<Seen>& seen_;
};

TEST_F(EngineViewTest, PluginsAreReleasedInReverseAfterTheRootWhileTheViewIsInItsWindow) {
  addView({});
  std::vector<ProbePlugin::Seen> seen;
  PluginRegistry* registry = qv_engine_view_get_registry(view);
  for (const char* name : {"FirstPlugin", "SecondPlugin"}) {
    PluginRegistrar* registrar = registry->registrarForPlugin(name);
    registrar->addPlugin(std::make_unique<ProbePlugin>(name, *registrar, window, seen));
  }
  ASSERT_TRUE(startApplication());

  gtk_widget_destroy(window);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "SecondPlugin");
  EXPECT_EQ(seen[1].name, "FirstPlugin");
  for (const ProbePlugin::Seen& plugin : seen) {
    SCOPED_TRACE(plugin.name);
    EXPECT_FALSE(plugin.rootStillMounted);
    EXPECT_TRUE(plugin.windowStillReachable);
  }
}

class EngineViewDeathTest : public EngineViewTest {};

TEST_F(EngineViewDeathTest, AnApplicationThatFailsToStartEndsTheProgramWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string argument;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"--fail", "^quillvane: the application library /.*/lib/libquillvane_app.so failed to start: "
                 "its entry point returned 7\n$"},
      {"--throw", "^quillvane: the application library /.*/lib/libquillvane_app.so failed to start: "
                  "the fixture refused to start\n$"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.argument);
    EXPECT_EXIT(
        {
          addView({row.argument});
          startApplication();
        },
        testing::ExitedWithCode(1), row.message);
  }
}

}  // namespace
}  // namespace qv::engine
