// The addresses the program opens in the user's browser, compiled in here and nowhere else: the
// maker's web site and web application (the page shows the same two), and the store page of the
// phone maker's device app for the Windows edition. Each address is built with GLib's URI functions
// from the parts below.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnik::app {

inline constexpr char kSiteHost[] = "tarnik.app";
inline constexpr char kWebHost[] = "app.tarnik.app";
// The maker's feedback e-mail address, which the page's feedback panel shows and copies.
inline constexpr char kFeedbackAddress[] = "feedback@tarnik.app";
// The store product identifier of the phone maker's device app.
inline constexpr char kDevicesAppProductId[] = "9NP83LWLPZ9K";

// The address of the link table's `name` (exact bytes): "site" and "web" have one; "app_store",
// "google_play" and every other name have none (not offered).
std::optional<std::string> link_address(std::string_view name);
// The store's own product-page link, and the store's product page on the web.
std::string store_scheme_address();
std::string store_web_address();

}  // namespace tarnik::app
