// The application library's one exported entry point. For now it shows what
// crossed from the runner: the arguments as one JSON line on standard error,
// and a placeholder root in the engine view.
#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host.h"

namespace {

void printArguments(int argc, const char* const* argv) {
  const nlohmann::json arguments = std::vector<std::string>(argv, argv + argc);
  // Arguments are bytes from the command line; show what is not UTF-8 as U+FFFD.
  const std::string line = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// With QV_BENCH_FIRST_FRAME=1 the start-up benchmark learns when the root is first drawn.
void reportFirstDraw(Gtk::Widget& root) {
  const char* flag = std::getenv("QV_BENCH_FIRST_FRAME");
  if (flag == nullptr || std::strcmp(flag, "1") != 0) {
    return;
  }
  auto connection = std::make_shared<sigc::connection>();
  *connection = root.signal_draw().connect(
      [connection](const Cairo::RefPtr<Cairo::Context>&) {
        std::fputs("first-frame\n", stderr);
        std::fflush(stderr);
        connection->disconnect();
        return false;
      },
      false);
}

Gtk::Widget* makePlaceholderRoot() {
  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  root->set_name("quillvane-placeholder");
  auto css = Gtk::CssProvider::create();
  css->load_from_data("#quillvane-placeholder { background-color: #f4f6f8; }");
  root->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  auto* label = Gtk::make_managed<Gtk::Label>("Quillvane");
  label->set_halign(Gtk::ALIGN_CENTER);
  label->set_valign(Gtk::ALIGN_CENTER);
  label->set_vexpand(true);
  root->pack_start(*label);
  root->show_all();
  return root;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quillvane_app_main(qv::engine::Host* host, int argc,
                                                                          const char* const* argv) {
  printArguments(argc, argv);
  Gtk::Main::init_gtkmm_internals();
  Gtk::Widget* root = makePlaceholderRoot();
  reportFirstDraw(*root);
  host->mountRoot(root->gobj());
  return 0;
}
