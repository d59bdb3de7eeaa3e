// Small pieces shared by the cards of the "Data access" page: their CSS for
// the frame's theme (status colours, pills, tinted boxes), wrapped labels,
// icon buttons with accessible names, and live-region marking.
#pragma once

#include <gtkmm.h>

#include <string>

#include "quillvane/theme/app_theme.h"

namespace qv::encryption_settings {

// Colour classes of the page's texts and icons.
inline constexpr char kPrimaryColour[] = "qv-da-primary";
inline constexpr char kMutedColour[] = "qv-da-muted";
inline constexpr char kErrorColour[] = "qv-da-error";
inline constexpr char kSecondaryColour[] = "qv-da-secondary";
inline constexpr char kTertiaryColour[] = "qv-da-tertiary";

void installDataAccessCss(const AppTheme& theme);
// For the frame `widget` is in, and again whenever that frame's theme changes.
void installDataAccessCssAround(Gtk::Widget& widget);

// A start-aligned label that wraps, with the given style classes.
Gtk::Label* dataAccessLabel(const std::string& text, const char* styleClass = "qv-body",
                            const char* colourClass = nullptr);
// A symbolic icon in a colour class.
Gtk::Image* dataAccessIcon(const char* iconName, const char* colourClass = nullptr,
                           Gtk::IconSize size = Gtk::ICON_SIZE_BUTTON);
// A button with an icon before its label; "outlined", "filled", "text" or "" for the style.
Gtk::Button* dataAccessButton(const std::string& label, const char* iconName, const char* style);
// Puts `label` on the button (after its icon) and names it for assistive tools.
void setButtonLabel(Gtk::Button& button, const std::string& label);
// The button's visible text.
std::string buttonLabelOf(Gtk::Button& button);
// Announces changes of the widget's text to assistive tools.
void markLiveRegion(Gtk::Widget& widget);
// Removes and deletes every child of `box` (all of them managed).
void clearBox(Gtk::Box& box);
// A collapsed expandable entry: an icon and a title as its label, `body` inside.
Gtk::Expander* dataAccessExpander(const std::string& title, const char* iconName, Gtk::Widget& body);

}  // namespace qv::encryption_settings
