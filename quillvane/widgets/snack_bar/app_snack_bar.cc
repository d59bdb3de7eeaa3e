#include "quillvane/widgets/snack_bar/app_snack_bar.h"

#include <cstdio>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv {
namespace {

constexpr char kHostKey[] = "qv-snack-bar-host";

const char* severityClass(AppSnackBarSeverity severity) {
  switch (severity) {
    case AppSnackBarSeverity::success:
      return "success";
    case AppSnackBarSeverity::warning:
      return "warning";
    case AppSnackBarSeverity::error:
      return "error";
    case AppSnackBarSeverity::info:
      break;
  }
  return "info";
}

}  // namespace

SnackBarHost::SnackBarHost() : colors_provider_(Gtk::CssProvider::create()) {
  set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  set_transition_duration(150);
  set_valign(Gtk::ALIGN_END);
  set_halign(Gtk::ALIGN_FILL);
  set_reveal_child(false);
  // Messages are read out when they appear.
  get_accessible()->set_role(Atk::ROLE_NOTIFICATION);

  label_.set_line_wrap(true);
  label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label_.set_xalign(0);
  label_.set_halign(Gtk::ALIGN_START);
  bar_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  bar_.get_style_context()->add_class("qv-snackbar");
  add(bar_);
  show_all_children();

  queue_subscription_ = queue_.addListener([this] { refresh(); });
}

SnackBarHost::~SnackBarHost() {
  theme_watch_.disconnect();
  for (Gtk::Widget* page : served_) {
    if (page->get_data(kHostKey) == this) page->remove_data(kHostKey);
  }
}

void SnackBarHost::serve(Gtk::Widget& page) {
  page.set_data(kHostKey, this);
  served_.push_back(&page);
}

SnackBarHost* SnackBarHost::of(Gtk::Widget& widget) {
  for (Gtk::Widget* at = &widget; at != nullptr; at = at->get_parent()) {
    if (void* host = at->get_data(kHostKey)) return static_cast<SnackBarHost*>(host);
  }
  return nullptr;
}

void SnackBarHost::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Revealer::on_hierarchy_changed(previousToplevel);
  theme_watch_.disconnect();
  if (AppFrame* frame = AppFrame::of(*this)) {
    theme_watch_ = frame->signalThemeChanged().connect([this] { refresh(); });
  }
  refresh();
}

void SnackBarHost::on_parent_changed(Gtk::Widget* previousParent) {
  Gtk::Revealer::on_parent_changed(previousParent);
  // Over a page the host's window covers the widgets below even while it
  // shows nothing; the overlay passes the pointer on where the host takes none.
  if (auto* overlay = dynamic_cast<Gtk::Overlay*>(get_parent())) overlay->set_overlay_pass_through(*this, true);
}

void SnackBarHost::takeInput(bool take) {
  if (take) {
    input_shape_combine_region({});
  } else {
    input_shape_combine_region(Cairo::Region::create());
  }
}

void SnackBarHost::refresh() {
  const auto& current = queue_.current();
  auto style = bar_.get_style_context();
  for (const char* name : {"info", "success", "warning", "error"}) style->remove_class(name);
  if (!current) {
    shown_colors_.reset();
    set_reveal_child(false);
    takeInput(false);
    return;
  }
  takeInput(true);
  AppFrame* frame = AppFrame::of(*this);
  ColorScheme scheme = frame ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
  applyColors(snackBarColors(scheme, current->severity));
  style->add_class(severityClass(current->severity));
  label_.set_text(current->message);
  set_reveal_child(true);
}

void SnackBarHost::applyColors(const SnackBarColors& colors) {
  if (shown_colors_ == colors) return;
  shown_colors_ = colors;
  // The colours get a class of their own: GTK reuses a computed style for an
  // unchanged set of classes even when the widget's provider changed.
  char name[40];
  std::snprintf(name, sizeof name, "qv-snack-%08x-%08x", colors.background.argb(), colors.text.argb());
  auto style = bar_.get_style_context();
  style->remove_provider(colors_provider_);
  if (!colors_class_.empty()) style->remove_class(colors_class_);
  colors_class_ = name;
  colors_provider_ = Gtk::CssProvider::create();
  colors_provider_->load_from_data(".qv-snackbar." + colors_class_ + " { background-color: " +
                                   colors.background.css() + "; color: " + colors.text.css() + "; }");
  style->add_provider(colors_provider_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  style->add_class(colors_class_);
}

bool showAppSnackBar(Gtk::Widget& context, std::string message, AppSnackBarSeverity severity) {
  return showAppSnackBar(context, SnackBarMessage{std::move(message), severity});
}

bool showAppSnackBar(Gtk::Widget& context, SnackBarMessage message) {
  SnackBarHost* host = SnackBarHost::of(context);
  if (host == nullptr) return false;
  host->queue().show(std::move(message));
  return true;
}

}  // namespace qv
