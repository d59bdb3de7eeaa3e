// The small pieces the capture settings page and the set-up dialog are
// built from. Every widget is managed: it goes with the container it is put
// in. Keys are widget names; accessible names follow the visible texts.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

namespace qv::autotracking {

Gtk::Label& wrappedText(const std::string& text, const char* styleClass = nullptr);
// The label followed by ": " and the value, one line.
Gtk::Label& statusLine(const std::string& label, const std::string& value);
// An icon (ticked circle when ok, a warning sign otherwise) and the line.
Gtk::Box& statusRowWithIcon(const std::string& label, const std::string& value, bool ok);
// A flat button with an icon before its label.
Gtk::Button& iconButton(const std::string& label, const std::string& iconName, const std::string& name,
                        const char* styleClass = nullptr);
// Title and optional subtitle before a switch; `changed` hears the user's
// changes only, not the value it is built with.
Gtk::Box& switchRow(const std::string& title, const std::string& subtitle, const std::string& name, bool active,
                    bool sensitive, std::function<void(bool)> changed, Gtk::Widget* leading = nullptr);
// The widget under `root` (itself included) with the name, or null.
Gtk::Widget* findNamedWidget(Gtk::Widget& root, const std::string& name);
// "Automated capture" and friends: the title of a group, announced as a header.
Gtk::Label& sectionTitle(const std::string& title);

}  // namespace qv::autotracking
