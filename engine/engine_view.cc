#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "engine/app_library.h"
#include "engine/engine.h"
#include "engine/host.h"
#include "engine/main_loop_messenger.h"
#include "engine/project.h"
#include "engine/view_plugin_registry.h"

namespace qv::engine {
namespace {

// What the application sees of the view it runs in.
class ViewHost final : public Host {
 public:
  ViewHost(GtkWidget* view, Messenger& messenger) : view_(view), messenger_(messenger) {}

  void mountRoot(GtkWidget* root) override {
    GtkWidget* current = gtk_bin_get_child(GTK_BIN(view_));
    if (current == root) {
      return;
    }
    if (current != nullptr) {
      gtk_container_remove(GTK_CONTAINER(view_), current);
    }
    if (root != nullptr) {
      gtk_container_add(GTK_CONTAINER(view_), root);
      gtk_widget_show(root);
      if (std::exchange(focusRequested_, false)) {
        gtk_widget_child_focus(root, GTK_DIR_TAB_FORWARD);
      }
    }
  }

  Messenger& messenger() override { return messenger_; }
  GtkWindow* window() override { return toplevelWindow(view_); }
  const char* assetDirectory() const override { return assetDirectory_.c_str(); }

  void setAssetDirectory(std::string directory) { assetDirectory_ = std::move(directory); }
  void requestFocus() { focusRequested_ = true; }

 private:
  GtkWidget* view_;
  Messenger& messenger_;
  std::string assetDirectory_;
  bool focusRequested_ = false;
};

// Below GTK's layout and paint, so a frame that is due is drawn first.
constexpr int kStartPriority = GDK_PRIORITY_REDRAW + 10;
// A window that shows no frame by then (hidden, or held back by the
// compositor) starts the application all the same.
constexpr guint kUndrawnStartMs = 250;
// Loop turns qv_engine_finish_pending_work runs at most.
constexpr int kFinishingTurns = 10000;

// Everything a view owns. Members are released in reverse order: plugins
// before the messenger their channels use.
struct ViewState {
  explicit ViewState(GtkWidget* view) : registry(view, messenger), host(view, messenger) {}
  ~ViewState() {
    // Before the plugins go: the calls they still hold are cancelled, and
    // every caller hears of its call now, while the loop may never run again.
    messenger.shutDown();
    for (guint source : {loadSource, undrawnSource}) {
      if (source != 0) g_source_remove(source);
    }
    if (project != nullptr) {
      qv_engine_project_unref(project);
    }
  }

  MainLoopMessenger messenger;
  ViewPluginRegistry registry;
  ViewHost host;
  QvEngineProject* project = nullptr;
  gulong drawHandler = 0;
  guint loadSource = 0;
  guint undrawnSource = 0;
  bool started = false;
  bool loading = false;
};

[[noreturn]] void endProgram(const AppLibraryError& error) {
  std::fprintf(stderr, "quillvane: %s\n", error.what());
  std::fflush(nullptr);
  // The half-started application is mid-dispatch; run none of its destructors.
  std::_Exit(EXIT_FAILURE);
}

void startApplication(ViewState& state) {
  try {
    std::filesystem::path directory = executableDirectory();
    state.host.setAssetDirectory(bundledAssetDirectory(directory));
    startAppLibrary(bundledAppLibrary(directory), state.host, entrypointArguments(state.project));
  } catch (const AppLibraryError& error) {
    endProgram(error);
  }
}

}  // namespace
}  // namespace qv::engine

using qv::engine::kFinishingTurns;
using qv::engine::kStartPriority;
using qv::engine::kUndrawnStartMs;
using qv::engine::ViewState;

struct _QvEngineView {
  GtkBin parent_instance;
  ViewState* state;  // null once disposed
};

G_DEFINE_TYPE(QvEngineView, qv_engine_view, GTK_TYPE_BIN)

namespace {

// Runs from the main loop once the library's load is over; the view may
// have been disposed meanwhile.
gboolean run_entry_point(gpointer data) {
  ViewState* state = QV_ENGINE_VIEW(data)->state;
  if (state != nullptr) qv::engine::startApplication(*state);
  return G_SOURCE_REMOVE;
}

void post_entry_point(GtkWidget* widget) {
  g_idle_add_full(kStartPriority, run_entry_point, g_object_ref(widget), g_object_unref);
}

// The library loads on a thread while the loop goes on, then the entry point
// runs on the loop. The window's first frame comes before: a load holds the
// loader's lock, which the first paint's own library loads would wait for.
void begin_loading(GtkWidget* widget) {
  ViewState& state = *QV_ENGINE_VIEW(widget)->state;
  if (state.loading) return;
  state.loading = true;
  if (state.drawHandler != 0) g_signal_handler_disconnect(widget, std::exchange(state.drawHandler, 0));
  for (guint* source : {&state.loadSource, &state.undrawnSource}) {
    if (*source != 0) g_source_remove(std::exchange(*source, 0));
  }
  try {
    const std::filesystem::path library = qv::engine::bundledAppLibrary(qv::engine::executableDirectory());
    // The posted start holds this reference, so the view is never released
    // off the loop.
    gpointer held = g_object_ref(widget);
    qv::engine::preloadAppLibrary(library, [held] {
      g_idle_add_full(kStartPriority, run_entry_point, held, g_object_unref);
    });
  } catch (const std::exception&) {
    // No executable path or no thread: the start opens the library itself
    // and reports what fails.
    post_entry_point(widget);
  }
}

gboolean begin_loading_after_frame(gpointer data) {
  QV_ENGINE_VIEW(data)->state->loadSource = 0;
  begin_loading(GTK_WIDGET(data));
  return G_SOURCE_REMOVE;
}

gboolean begin_loading_undrawn(gpointer data) {
  QV_ENGINE_VIEW(data)->state->undrawnSource = 0;
  begin_loading(GTK_WIDGET(data));
  return G_SOURCE_REMOVE;
}

// Drawing is under way: the load begins once this frame is out. With
// QV_BENCH_FIRST_FRAME=1 the start-up benchmarks learn when the window first
// painted, before the application's own first frame.
gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  ViewState* state = QV_ENGINE_VIEW(widget)->state;
  if (state == nullptr || state->drawHandler == 0) return FALSE;
  if (const char* flag = std::getenv("QV_BENCH_FIRST_FRAME"); flag != nullptr && std::string_view(flag) == "1") {
    std::fputs("first-window-frame\n", stderr);
    std::fflush(stderr);
  }
  g_signal_handler_disconnect(widget, std::exchange(state->drawHandler, 0));
  if (state->loadSource == 0 && !state->loading) {
    state->loadSource = g_idle_add_full(kStartPriority, begin_loading_after_frame, widget, nullptr);
  }
  return FALSE;
}

void qv_engine_view_realize(GtkWidget* widget) {
  GTK_WIDGET_CLASS(qv_engine_view_parent_class)->realize(widget);
  ViewState* state = QV_ENGINE_VIEW(widget)->state;
  if (state != nullptr && state->project != nullptr && !state->started) {
    state->started = true;
    state->drawHandler = g_signal_connect(widget, "draw", G_CALLBACK(on_first_draw), nullptr);
    state->undrawnSource = g_timeout_add_full(kStartPriority, kUndrawnStartMs, begin_loading_undrawn, widget, nullptr);
  }
}

void qv_engine_view_grab_focus(GtkWidget* widget) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child != nullptr) {
    gtk_widget_child_focus(child, GTK_DIR_TAB_FORWARD);
  } else if (ViewState* state = QV_ENGINE_VIEW(widget)->state; state != nullptr) {
    state->host.requestFocus();
  }
}

// The application's widgets go first, while the channels they may hold still
// work; then the plugins, while the view is still inside its window.
void qv_engine_view_dispose(GObject* object) {
  QvEngineView* self = QV_ENGINE_VIEW(object);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(self)); child != nullptr) {
    gtk_widget_destroy(child);
  }
  delete std::exchange(self->state, nullptr);
  G_OBJECT_CLASS(qv_engine_view_parent_class)->dispose(object);
}

}  // namespace

static void qv_engine_view_class_init(QvEngineViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = qv_engine_view_dispose;
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->realize = qv_engine_view_realize;
  widget_class->grab_focus = qv_engine_view_grab_focus;
}

static void qv_engine_view_init(QvEngineView* self) { self->state = new ViewState(GTK_WIDGET(self)); }

GtkWidget* qv_engine_view_new(QvEngineProject* project) {
  g_return_val_if_fail(project != nullptr, nullptr);
  QvEngineView* view = QV_ENGINE_VIEW(g_object_new(QV_TYPE_ENGINE_VIEW, nullptr));
  qv_engine_project_ref(project);
  view->state->project = project;
  return GTK_WIDGET(view);
}

void qv_engine_finish_pending_work(void) {
  // Bounded, should some source keep itself ready for ever.
  for (int turn = 0; turn < kFinishingTurns && g_main_context_iteration(nullptr, FALSE); ++turn) {
  }
}

qv::engine::PluginRegistry* qv_engine_view_get_registry(GtkWidget* view) {
  g_return_val_if_fail(QV_IS_ENGINE_VIEW(view), nullptr);
  ViewState* state = QV_ENGINE_VIEW(view)->state;
  return state != nullptr ? &state->registry : nullptr;
}
