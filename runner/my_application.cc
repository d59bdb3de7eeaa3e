#include "runner/my_application.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "engine/engine.h"
#include "runner/generated_plugin_registrant.h"

#include <gdk/gdkx.h>

namespace {

constexpr char kApplicationId[] = "app.quillvane.Tracker";
constexpr char kWindowTitle[] = "Quillvane Tracker";
constexpr int kDefaultWidth = 396;
constexpr int kDefaultHeight = 720;
constexpr char kHeaderBarWindowManager[] = "GNOME Shell";
constexpr char kDevelopmentIcon[] = "assets/img/icon.png";
// Under the executable's directory: the engine's asset directory is data/.
constexpr char kBundleIcon[] = "/data/assets/img/icon.png";
constexpr size_t kExecutablePathBuffer = 512;

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  char** entrypoint_arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

// Everything but an X11 window manager other than GNOME Shell gets a header bar.
bool use_header_bar(GtkWindow* window) {
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* window_manager = gdk_x11_screen_get_window_manager_name(screen);
    return g_strcmp0(window_manager, kHeaderBarWindowManager) == 0;
  }
  return true;
}

void set_title_bar(GtkWindow* window) {
  if (use_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kWindowTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kWindowTitle);
  }
}

// The development tree's icon when the working directory has an assets
// folder, otherwise the bundle's. A file that cannot be loaded leaves the
// window without an icon.
void set_window_icon(GtkWindow* window) {
  if (g_file_test("assets", G_FILE_TEST_IS_DIR)) {
    gtk_window_set_icon_from_file(window, kDevelopmentIcon, nullptr);
    return;
  }
  g_autofree gchar* executable_link = g_strdup_printf("/proc/%d/exe", getpid());
  char executable_path[kExecutablePathBuffer];
  ssize_t length = readlink(executable_link, executable_path, sizeof executable_path);
  if (length == static_cast<ssize_t>(sizeof executable_path)) {
    return;  // possibly cut short: no icon rather than a wrong one
  }
  std::string directory;
  if (length > 0) {
    std::string_view path(executable_path, static_cast<size_t>(length));
    directory = path.substr(0, path.rfind('/'));
  }
  gtk_window_set_icon_from_file(window, (directory + kBundleIcon).c_str(), nullptr);
}

void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  set_title_bar(window);
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  gtk_widget_show(GTK_WIDGET(window));

  QvEngineProject* project = qv_engine_project_new();
  qv_engine_project_set_entrypoint_arguments(project, self->entrypoint_arguments);

  GtkWidget* view = qv_engine_view_new(project);
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(window), view);

  fl_register_plugins(qv_engine_view_get_registry(view));

  gtk_widget_grab_focus(view);
  set_window_icon(window);
  qv_engine_project_unref(project);
}

// The window draws with cairo only. Without this GDK opens an OpenGL driver
// at start-up to choose a visual (on software rendering a compiler and tens
// of megabytes). GDK reads the setting from the environment once, when GTK
// parses its (here: no) arguments, and the application's start later finds
// GTK initialised but for its display; the variable is gone again before any
// thread exists that could read the environment meanwhile, and programs we
// launch keep their own default. A value the user set is left alone.
void turn_gl_off_for_gdk() {
  if (g_getenv("GDK_GL") != nullptr) return;
  g_setenv("GDK_GL", "disable", TRUE);
  gtk_parse_args(nullptr, nullptr);
  g_unsetenv("GDK_GL");
}

// Handles the whole command line here, so GIO parses none of it and every
// argument reaches the application untouched.
gboolean my_application_local_command_line(GApplication* application, gchar*** arguments, int* exit_status) {
  // Before g_application_register(), which starts GDBus's thread.
  turn_gl_off_for_gdk();
  MyApplication* self = MY_APPLICATION(application);
  // argv[0] is the program name; an exec with an empty vector has none.
  gchar** after_program_name = **arguments != nullptr ? *arguments + 1 : *arguments;
  self->entrypoint_arguments = g_strdupv(after_program_name);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

}  // namespace

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(
      g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags", G_APPLICATION_NON_UNIQUE, nullptr));
}
