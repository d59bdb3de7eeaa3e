// Runs a native plugin for real inside a test: the engine's main-loop
// messenger, a registrar of our own, optionally a top-level window holding a
// stand-in view, and the application end of the plugin's channel. Waits spin
// the default main context and are bounded, so a plugin that never answers
// fails the test instead of hanging it.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/channel.h"
#include "engine/main_loop_messenger.h"
#include "engine/plugin_registrar.h"

namespace qv::plugins::testing {

using namespace std::chrono_literals;

// Spins the default main context until `done` holds; false when `limit`
// passed first.
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// Lets every event that is already due run, without waiting for new ones.
inline void drainMainContext() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The registrar a view would give a plugin: the messenger, the view and the
// view's window; plugins live until the registrar goes.
class TestRegistrar final : public engine::PluginRegistrar {
 public:
  TestRegistrar(std::string name, engine::Messenger& messenger, GtkWidget* view)
      : name_(std::move(name)), messenger_(messenger), view_(view) {}
  ~TestRegistrar() override {
    while (!plugins_.empty()) plugins_.pop_back();
  }

  const std::string& pluginName() const override { return name_; }
  engine::Messenger& messenger() override { return messenger_; }
  GtkWidget* view() override { return view_; }
  GtkWindow* window() override {
    if (view_ == nullptr) return nullptr;
    GtkWidget* toplevel = gtk_widget_get_toplevel(view_);
    return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  }
  void addPlugin(std::unique_ptr<engine::Plugin> plugin) override { plugins_.push_back(std::move(plugin)); }

 private:
  std::string name_;
  engine::Messenger& messenger_;
  GtkWidget* view_;
  std::vector<std::unique_ptr<engine::Plugin>> plugins_;
};

// A plugin registered on a fresh messenger. With a window, the plugin's state
// goes when the view is destroyed, as it does inside the engine's view.
class PluginHarness {
 public:
  using Registration = void (*)(engine::PluginRegistrar*);
  enum class Surface { Headless, Window };

  PluginHarness(std::string plugin_name, Registration registration, Surface surface = Surface::Window) {
    if (surface == Surface::Window) {
      if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("No display to open a window on.");
      window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
      g_object_ref(window_);
      view_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_container_add(GTK_CONTAINER(window_), view_);
      g_signal_connect(view_, "destroy", G_CALLBACK(onViewDestroyed), this);
    }
    registrar_ = std::make_unique<TestRegistrar>(std::move(plugin_name), messenger_, view_);
    registration(registrar_.get());
  }

  ~PluginHarness() {
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    registrar_.reset();
    if (window_ != nullptr) {
      if (!windowDestroyed()) gtk_widget_destroy(GTK_WIDGET(window_));
      g_object_unref(window_);
    }
    drainMainContext();
  }

  PluginHarness(const PluginHarness&) = delete;
  PluginHarness& operator=(const PluginHarness&) = delete;

  engine::Messenger& messenger() { return messenger_; }
  GtkWindow* window() { return window_; }
  bool windowDestroyed() const { return view_destroyed_; }
  bool pluginAlive() const { return registrar_ != nullptr; }

 private:
  static void onViewDestroyed(GtkWidget*, gpointer self) {
    auto* harness = static_cast<PluginHarness*>(self);
    harness->view_destroyed_ = true;
    harness->view_ = nullptr;
    harness->registrar_.reset();
  }

  engine::MainLoopMessenger messenger_;
  GtkWindow* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  bool view_destroyed_ = false;
  std::unique_ptr<TestRegistrar> registrar_;
};

// The application's end of one channel: calls that wait for their outcome,
// and a record of the events the plugin sends.
class ApplicationEnd {
 public:
  ApplicationEnd(engine::Messenger& messenger, std::string channel)
      : channel_(messenger, std::move(channel), engine::ChannelSide::Application) {
    channel_.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodResponder responder) {
      events_.push_back(call);
      responder.success();
    });
  }

  using Pending = std::shared_ptr<std::optional<engine::MethodOutcome>>;

  // Sends a call without waiting; the outcome lands in the result later.
  Pending start(const std::string& method, engine::Value arguments = nullptr) {
    auto outcome = std::make_shared<std::optional<engine::MethodOutcome>>();
    channel_.invokeMethod(method, std::move(arguments),
                          [outcome](engine::MethodOutcome result) { *outcome = std::move(result); });
    return outcome;
  }

  // Throws when no outcome arrives in time.
  engine::MethodOutcome wait(const Pending& pending, std::chrono::milliseconds limit = 10s) {
    if (!runUntil([&] { return pending->has_value(); }, limit)) {
      throw std::runtime_error("A call was not answered in time.");
    }
    return std::move(**pending);
  }

  engine::MethodOutcome call(const std::string& method, engine::Value arguments = nullptr,
                             std::chrono::milliseconds limit = 10s) {
    return wait(start(method, std::move(arguments)), limit);
  }

  // The value of a call that must succeed.
  engine::Value value(const std::string& method, engine::Value arguments = nullptr) {
    engine::MethodOutcome outcome = call(method, std::move(arguments));
    if (!outcome.ok()) {
      throw std::runtime_error(method + " failed: " + outcome.error().code + ": " + outcome.error().message);
    }
    return outcome.value();
  }

  const std::vector<engine::MethodCall>& events() const { return events_; }
  size_t count(const std::string& method) const {
    size_t n = 0;
    for (const engine::MethodCall& event : events_) n += event.method == method ? 1 : 0;
    return n;
  }

 private:
  engine::MethodChannel channel_;
  std::vector<engine::MethodCall> events_;
};

}  // namespace qv::plugins::testing
