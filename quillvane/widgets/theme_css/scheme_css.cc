#include "quillvane/widgets/theme_css/scheme_css.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv {

SchemeCss::SchemeCss(std::vector<Gtk::Widget*> targets, Make make)
    : targets_(std::move(targets)), make_(std::move(make)) {}

SchemeCss::~SchemeCss() { theme_watch_.disconnect(); }

void SchemeCss::follow(Gtk::Widget& anchor) {
  anchor_ = &anchor;
  theme_watch_.disconnect();
  if (AppFrame* frame = AppFrame::of(anchor)) {
    theme_watch_ = frame->signalThemeChanged().connect([this] { refresh(); });
  }
  refresh();
}

void SchemeCss::refresh() {
  AppFrame* frame = anchor_ != nullptr ? AppFrame::of(*anchor_) : nullptr;
  const ColorScheme scheme = frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
  // The class names the CSS it carries: GTK reuses a computed style for an
  // unchanged set of classes even when a widget's provider changed.
  const std::string probe = make_(scheme, "qv-editor-css");
  char name[40];
  std::snprintf(name, sizeof name, "qv-editor-css-%08zx", std::hash<std::string>{}(probe) & 0xffffffffu);
  const std::string css = make_(scheme, name);
  if (css == css_) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  for (Gtk::Widget* target : targets_) {
    auto style = target->get_style_context();
    if (provider_) style->remove_provider(provider_);
    if (!class_.empty()) style->remove_class(class_);
    style->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    style->add_class(name);
  }
  provider_ = provider;
  css_ = css;
  class_ = name;
}

}  // namespace qv
