// For display tests at a narrow width: every button that shows lies inside
// the given root across, and every label in a button has at least the width
// its text needs, so no label is cut.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <functional>
#include <string>

namespace qv::test {

namespace whole_labels_detail {

inline void forEachDescendant(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
  visit(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  struct Walk {
    const std::function<void(GtkWidget*)>* visit;
  } walk{&visit};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) { forEachDescendant(child, *static_cast<Walk*>(data)->visit); }, &walk);
}

}  // namespace whole_labels_detail

// Returns how many buttons it checked.
inline int expectButtonLabelsWhole(Gtk::Widget& root, const std::string& where) {
  int checked = 0;
  const int width = root.get_allocated_width();
  whole_labels_detail::forEachDescendant(GTK_WIDGET(root.gobj()), [&](GtkWidget* widget) {
    if (!GTK_IS_BUTTON(widget) || !gtk_widget_get_mapped(widget)) return;
    ++checked;
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(root.gobj()), 0, 0, &x, &y);
    const int buttonWidth = gtk_widget_get_allocated_width(widget);
    const char* name = gtk_widget_get_name(widget);
    EXPECT_GE(x, 0) << where << ": " << name << " starts outside";
    EXPECT_LE(x + buttonWidth, width) << where << ": " << name << " ends outside";
    whole_labels_detail::forEachDescendant(widget, [&](GtkWidget* inner) {
      if (!GTK_IS_LABEL(inner) || !gtk_widget_get_mapped(inner)) return;
      int minimum = 0;
      int natural = 0;
      gtk_widget_get_preferred_width(inner, &minimum, &natural);
      const int shown = gtk_widget_get_allocated_width(inner);
      EXPECT_GE(shown, natural) << where << ": \"" << gtk_label_get_text(GTK_LABEL(inner)) << "\" is cut";
    });
  });
  return checked;
}

}  // namespace qv::test
