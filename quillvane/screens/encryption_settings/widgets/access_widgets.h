// The building blocks of the data access dialogs: banners, the warning box,
// the code box with its "Copy" button, bullet lines, the disclosure and the
// feedback box. Their colours come from the theme of the frame they are shown
// in (installAccessCss), so light and dark both read well.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/theme/app_theme.h"

namespace qv::encryption_settings {

// The CSS of these widgets for one theme, installed on the screen once.
void installAccessCss(const AppTheme& theme);
// For the frame `widget` is in, and again whenever that frame's theme changes.
void installAccessCssAround(Gtk::Widget& widget);
// Gives `dialog` the theme of the frame `context` is in (light without one)
// and this CSS for it.
void themeDialogLike(Gtk::Window& dialog, Gtk::Widget* context);

// A label that wraps, aligned to the start, in the given style class.
Gtk::Label* wrappedLabel(const std::string& text, const char* styleClass = "qv-body");

// Scrolls vertically only past `maxHeight`: until then it asks for its
// content's whole height, so a dialog opens showing all of it.
class FittedScrolledWindow : public Gtk::ScrolledWindow {
 public:
  explicit FittedScrolledWindow(int maxHeight = 560);

 protected:
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  int max_height_;
};

enum class AccessBannerKind {
  // Info icon on a primary tint.
  info,
  // Error icon, text in the error colour, error tint.
  error,
  // A warning triangle in the error colour beside plain text.
  warning,
};

class AccessBanner : public Gtk::Box {
 public:
  AccessBanner(AccessBannerKind kind, const std::string& text);
  void setText(const std::string& text);
  Gtk::Label& label() { return label_; }

 private:
  Gtk::Image icon_;
  Gtk::Label label_;
};

// The error-bordered warning box: a warning icon, a bold title in the error
// colour and lines under it.
class AccessWarningBox : public Gtk::Box {
 public:
  AccessWarningBox(const std::string& title, const std::vector<std::string>& lines);
};

// The code centred in a bordered box, selectable, in a monospaced bold face,
// with "Copy" under it.
class AccessCodeBox : public Gtk::Box {
 public:
  explicit AccessCodeBox(std::function<void()> onCopy);
  void setCode(const std::string& code);
  Gtk::Label& code() { return code_; }
  Gtk::Button& copyButton() { return copy_; }

 private:
  Gtk::Label code_;
  Gtk::Button copy_;
  std::function<void()> on_copy_;
};

// "•" and the text, which wraps under itself.
class BulletLine : public Gtk::Box {
 public:
  explicit BulletLine(const std::string& text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// An expandable section, collapsed at first: a header button with the title
// and an expand indicator, the lines under it once opened.
class OnboardingDisclosure : public Gtk::Box {
 public:
  OnboardingDisclosure(const std::string& title, const std::vector<std::string>& lines);
  bool expanded() const { return revealer_.get_reveal_child(); }
  void setExpanded(bool expanded);
  Gtk::Button& header() { return header_; }
  const std::vector<BulletLine*>& lines() const { return lines_; }

 private:
  Gtk::Button header_;
  Gtk::Image arrow_;
  Gtk::Revealer revealer_;
  Gtk::Box body_;
  std::vector<BulletLine*> lines_;
};

// An error icon and text in the error container colours, full width.
class OnboardingFeedback : public Gtk::Box {
 public:
  explicit OnboardingFeedback(const std::string& text);
  Gtk::Label& label() { return label_; }

 private:
  Gtk::Image icon_;
  Gtk::Label label_;
};

}  // namespace qv::encryption_settings
