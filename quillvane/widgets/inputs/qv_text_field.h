// The application's text field on a softly raised, rounded surface: one line
// (an entry, drawn dense when both minLines and maxLines are 1) or several
// (a text view growing from minLines to maxLines, then scrolling). Suggestions
// on, no automatic capitalisation, never obscured, start-aligned. The text
// lives in a TextController that either side may change.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/subscription.h"
#include "quillvane/widgets/inputs/text_controller.h"

namespace qv {

enum class KeyboardType { text, multiline, number, phone, emailAddress, url, name };

class QVTextField : public Gtk::Box {
 public:
  struct Options {
    // Takes the keyboard focus each time the field is shown.
    bool autoFocus = false;
    // Accepted for callers' sake; the field never expands.
    bool expands = false;
    std::optional<KeyboardType> keyboardType;
    std::optional<int> minLines;
    std::function<void(const std::string&)> onChanged;
    std::function<void(const std::string&)> onSubmitted;
    bool readOnly = false;
    // Scroll position of a multi-line field, shared with the caller.
    Glib::RefPtr<Gtk::Adjustment> scrollAdjustment;
  };

  QVTextField(std::shared_ptr<TextController> controller, int maxLines, Options options);
  QVTextField(std::shared_ptr<TextController> controller, int maxLines)
      : QVTextField(std::move(controller), maxLines, Options{}) {}
  ~QVTextField() override { auto_focus_.disconnect(); }

  TextController& controller() { return *controller_; }
  // The widget that takes the focus and the keys.
  Gtk::Widget& inputWidget();
  bool isMultiline() const { return max_lines_ != 1; }
  int maxLines() const { return max_lines_; }
  // A multi-line field grows up to this many lines, then scrolls.
  void setMaxLines(int maxLines);
  bool isDense() const { return dense_; }
  // The keyboard the field asks for: the given one, else plain text for one
  // line and multi-line text otherwise.
  KeyboardType keyboardType() const { return keyboard_type_; }

 protected:
  void on_map() override;
  void on_unmap() override;
  void on_style_updated() override;

 private:
  void buildSingleLine();
  void buildMultiLine();
  void fromWidget(std::string text);
  void fromController();
  void sizeToLines();

  std::shared_ptr<TextController> controller_;
  int max_lines_;
  Options options_;
  KeyboardType keyboard_type_;
  bool dense_ = false;
  bool syncing_ = false;
  Subscription controller_subscription_;
  sigc::connection auto_focus_;
  std::unique_ptr<Gtk::Entry> entry_;
  std::unique_ptr<Gtk::ScrolledWindow> scroller_;
  std::unique_ptr<Gtk::TextView> text_view_;
};

}  // namespace qv
