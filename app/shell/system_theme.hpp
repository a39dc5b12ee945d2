// The desktop's light or dark choice, as the window follows it while the user has fixed none: the
// settings portal's colour-scheme when the desktop has the portal, else GTK's own theme.
#pragma once

#include <glib.h>

#include <optional>

#include "app/theme.hpp"

namespace tarnik::app {

// The colour-scheme value of the settings portal: 1 prefers dark, 2 prefers light, 0 (no
// preference) and anything else none. ReadOne answers the value in a variant and the older Read
// wraps it once more; every wrapping is taken off, and `value` stays the caller's.
std::optional<Theme> portal_choice(GVariant* value);

// GTK's theme: dark when it prefers a dark theme, its name ends in "-dark" or "-Dark", or GTK_THEME
// ends in ":dark"; light otherwise. None before GTK has its settings.
std::optional<Theme> gtk_theme_choice();

}  // namespace tarnik::app
