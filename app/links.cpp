/*
 * Picks the fixed parts for each address and has one helper join them, so callers supply at most a
 * table name.
 */
#include "app/links.hpp"

#include <glib.h>

#include <memory>

namespace tarnik::app {

namespace {

// Path and query count as already encoded and are not escaped again. The port -1 means none, and a
// failed join gives an empty string.
std::string joined(const char* scheme, const char* host, const char* path, const char* query) {
  std::unique_ptr<char, decltype(&g_free)> uri(
      g_uri_join(static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY), scheme, nullptr, host, -1, path, query, nullptr),
      &g_free);
  return uri ? std::string(uri.get()) : std::string();
}

}  // namespace

std::optional<std::string> link_address(std::string_view name) {
  if (name == "site") return joined("https", kSiteHost, "/", nullptr);
  if (name == "web") return joined("https", kWebHost, "/", nullptr);
  return std::nullopt;  // app_store and google_play have no address yet
}

std::string store_scheme_address() {
  const std::string query = std::string("ProductId=") + kDevicesAppProductId;
  return joined("ms-windows-store", "pdp", "/", query.c_str());
}

std::string store_web_address() {
  const std::string path = std::string("/detail/") + kDevicesAppProductId;
  return joined("https", "apps.microsoft.com", path.c_str(), nullptr);
}

}  // namespace tarnik::app
