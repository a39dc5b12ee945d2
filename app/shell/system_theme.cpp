/*
 * Turns a portal answer or GTK's current settings into an optional Theme, keeping no state between
 * calls.
 */
#include "app/shell/system_theme.hpp"

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace tarnik::app {

std::optional<Theme> portal_choice(GVariant* value) {
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    // The unwrapped value is a reference of its own, released once it has been read.
    GVariant* inner = g_variant_get_variant(value);
    // Each call takes off one wrapping: a 2 wrapped twice reaches the switch on the third call and
    // gives Light.
    std::optional<Theme> theme = portal_choice(inner);
    g_variant_unref(inner);
    return theme;
  }
  // g_variant_get_uint32 requires this type, so a string such as "dark" stops here.
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  switch (g_variant_get_uint32(value)) {
    case 1: return Theme::Dark;
    case 2: return Theme::Light;
    default: return std::nullopt;
  }
}

std::optional<Theme> gtk_theme_choice() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name ? name : "";
  // g_object_get gave a copy of the string, the caller's to free.
  g_free(name);
  const char* forced = g_getenv("GTK_THEME");
  // One sign is enough: GTK_THEME can add dark but not cancel it.
  const bool dark = prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with("-Dark") ||
                    (forced && std::string_view(forced).ends_with(":dark"));
  return dark ? Theme::Dark : Theme::Light;
}

}  // namespace tarnik::app
