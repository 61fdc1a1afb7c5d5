#pragma once
// Light or dark as the desktop prefers. The settings portal's
// org.freedesktop.appearance color-scheme (what GNOME, KDE and others set)
// is read at start and followed while the program runs, and handed to GTK as
// gtk-application-prefer-dark-theme, which the web view turns into the pages'
// prefers-color-scheme. Without a portal, or with no preference there, GTK's
// own settings (settings.ini, XSETTINGS) stand as they are.
//
// Main thread, once GTK is up; the portal's answers arrive on the main loop.

namespace corvane::desktop {

// The portal's color-scheme values.
enum class ColorScheme { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

void follow_desktop_color_scheme();

}  // namespace corvane::desktop
