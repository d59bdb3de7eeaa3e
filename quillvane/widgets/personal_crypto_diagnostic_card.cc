#include "quillvane/widgets/personal_crypto_diagnostic_card.h"

#include <utility>

namespace qv {

namespace {

void setUpWrappingLabel(Gtk::Label& label, const char* styleClass) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.get_style_context()->add_class(styleClass);
}

}  // namespace

PersonalCryptoDiagnosticCard::PersonalCryptoDiagnosticCard(recovery::PersonalCryptoDiagnostic diagnostic,
                                                           bool showCategory)
    : diagnostic_(std::move(diagnostic)), show_category_(showCategory) {
  get_style_context()->add_class("qv-card");
  set_shadow_type(Gtk::SHADOW_NONE);
  column_.set_border_width(12);

  if (show_category_) {
    summary_.set_text(recovery::categorySentence(diagnostic_.category()));
    setUpWrappingLabel(summary_, "qv-title-small");
    summary_.set_markup("<b>" + Glib::Markup::escape_text(summary_.get_text()) + "</b>");
    column_.pack_start(summary_, Gtk::PACK_SHRINK);
  }

  action_.set_text(recovery::actionSentence(diagnostic_.nextAction()));
  setUpWrappingLabel(action_, "qv-body-small");
  column_.pack_start(action_, Gtk::PACK_SHRINK);

  const std::string code = diagnostic_.supportCode();
  support_code_.set_text(code);
  setUpWrappingLabel(support_code_, "qv-monospace");
  support_code_.set_selectable(true);
  auto attributes = Pango::AttrList();
  auto family = Pango::Attribute::create_attr_family("monospace");
  attributes.insert(family);
  support_code_.set_attributes(attributes);
  support_code_.get_accessible()->set_name("Support code");
  column_.pack_start(support_code_, Gtk::PACK_SHRINK);

  copy_icon_.set_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  copy_content_.pack_start(copy_icon_, Gtk::PACK_SHRINK);
  copy_content_.pack_start(copy_label_, Gtk::PACK_SHRINK);
  copy_.add(copy_content_);
  copy_.set_relief(Gtk::RELIEF_NONE);
  copy_.set_halign(Gtk::ALIGN_START);
  copy_.get_accessible()->set_name("Copy diagnostic");
  copy_.signal_clicked().connect(sigc::mem_fun(*this, &PersonalCryptoDiagnosticCard::copySupportCode));
  column_.pack_start(copy_, Gtk::PACK_SHRINK);

  add(column_);
  show_all_children();
}

void PersonalCryptoDiagnosticCard::copySupportCode() {
  Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text(diagnostic_.supportCode());
}

}  // namespace qv
