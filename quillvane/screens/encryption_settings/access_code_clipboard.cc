#include "quillvane/screens/encryption_settings/access_code_clipboard.h"

#include <gtk/gtk.h>

#include <memory>

#include "quillvane_crypto/secret_text.h"

namespace qv::encryption_settings {

namespace {

GtkClipboard* systemClipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// Empties the clipboard when it still holds exactly the copied code.
void clearIfStillHeld(const crypto::SecretText& code) {
  GtkClipboard* clipboard = systemClipboard();
  if (clipboard == nullptr) return;
  auto held = std::make_unique<crypto::SecretText>(code);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard* board, const gchar* text, gpointer data) {
        std::unique_ptr<crypto::SecretText> copied(static_cast<crypto::SecretText*>(data));
        if (text == nullptr || crypto::SecretText(std::string_view(text)) != *copied) return;
        gtk_clipboard_set_text(board, "", 0);
      },
      held.release());
}

}  // namespace

bool copyAccessCodeToClipboard(const std::string& code, Scheduler& scheduler) {
  GtkClipboard* clipboard = systemClipboard();
  if (clipboard == nullptr) return false;
  gtk_clipboard_set_text(clipboard, code.c_str(), static_cast<gint>(code.size()));
  gchar* held = gtk_clipboard_wait_for_text(clipboard);
  const bool copied = held != nullptr && code == held;
  g_free(held);
  if (!copied) return false;
  auto secret = std::make_shared<crypto::SecretText>(code);
  TimerHandle clearing = scheduler.schedule(kAccessCodeClipboardLifetime, [secret] { clearIfStillHeld(*secret); });
  clearing.detach();
  return true;
}

}  // namespace qv::encryption_settings
