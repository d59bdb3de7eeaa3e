// A stand-in application for the view tests, loaded from lib/ beside the test
// program. Its root is an entry whose text reports what the engine handed
// over; its channel "fixture/echo" answers every call with what it received.
// "--fail" and "--throw" as first argument make it refuse to start.
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/host.h"

namespace {

using qv::engine::ChannelSide;
using qv::engine::MethodCall;
using qv::engine::MethodChannel;
using qv::engine::MethodResponder;

void deleteChannel(gpointer channel) { delete static_cast<MethodChannel*>(channel); }

// Set while the library is loaded: the engine may load it on another thread.
const pthread_t initialisingThread = pthread_self();

}  // namespace

extern "C" __attribute__((visibility("default"))) int quillvane_app_main(qv::engine::Host* host, int argc,
                                                                          const char* const* argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (!arguments.empty() && arguments[0] == "--fail") {
    return 7;
  }
  if (!arguments.empty() && arguments[0] == "--throw") {
    throw std::runtime_error("the fixture refused to start");
  }

  const qv::engine::Value report = {
      {"arguments", arguments},
      {"terminated", argv[argc] == nullptr},
      {"assetDirectory", host->assetDirectory()},
      {"window", host->window() != nullptr},
      {"initialisedOnEntryThread", pthread_equal(initialisingThread, pthread_self()) != 0},
  };
  GtkWidget* root = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(root), report.dump().c_str());

  auto* channel = new MethodChannel(host->messenger(), "fixture/echo", ChannelSide::Application);
  channel->setMethodCallHandler([](const MethodCall& call, MethodResponder responder) {
    responder.success({{"method", call.method}, {"arguments", call.arguments}});
  });
  // The channel lives as long as the root, as a screen's channels would.
  g_object_set_data_full(G_OBJECT(root), "fixture-channel", channel, deleteChannel);

  host->mountRoot(root);
  return 0;
}
