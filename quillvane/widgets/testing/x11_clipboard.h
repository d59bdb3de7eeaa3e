// The X CLIPBOARD's text as a separate X client reads it (the
// x11_clipboard_text tool), while this process's loop keeps running so that
// its own widgets can answer as the selection's owner.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/test_paths.h"

namespace qv::testing {

inline std::optional<std::string> x11ClipboardText() {
  const std::string tool = (buildDirectory() / "tools" / "x11_clipboard_text").string();
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, tool.c_str(), nullptr);
  if (child == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  struct Reading {
    bool done = false;
    std::optional<std::string> text;
  } reading;
  g_subprocess_communicate_utf8_async(
      child, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Reading*>(data);
        auto* process = G_SUBPROCESS(source);
        gchar* out = nullptr;
        if (g_subprocess_communicate_utf8_finish(process, result, &out, nullptr, nullptr) &&
            g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0 && out != nullptr) {
          state->text = std::string(out);
        }
        g_free(out);
        state->done = true;
      },
      &reading);
  runUntil([&] { return reading.done; });
  g_object_unref(child);
  return reading.text;
}

}  // namespace qv::testing
