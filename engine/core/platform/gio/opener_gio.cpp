#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/core/platform/gio/opener.hpp"

namespace tarnik::core::platform {

namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GObjectDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// The file's address and its folder's, made by GLib.
Expected<std::pair<std::string, std::string>, IoError> file_addresses(const std::filesystem::path& file) {
  GError* raw = nullptr;
  GText uri(g_filename_to_uri(file.c_str(), nullptr, &raw));
  if (!uri) return unexpected(IoError::other(GErrorPtr(raw)->message));
  GText folder(g_filename_to_uri(file.parent_path().c_str(), nullptr, &raw));
  if (!folder) return unexpected(IoError::other(GErrorPtr(raw)->message));
  return std::pair<std::string, std::string>(uri.get(), folder.get());
}

constexpr char kFileManager[] = "org.freedesktop.FileManager1";
// How long the bus itself may take to answer whether the file manager is there.
constexpr gint kBusAnswerLimitMs = 2000;

// A question to the bus itself, its answer of the type named, or null.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* answer_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, arguments, G_VARIANT_TYPE(answer_type), G_DBUS_CALL_FLAGS_NONE,
                                     kBusAnswerLimitMs, nullptr, nullptr);
}

// Whether a file manager answers ShowItems on `bus`: one runs, or the bus starts one when called.
bool file_manager_on_bus(GDBusConnection* bus) {
  if (GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) return true;
  }
  GVariant* startable = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!startable) return false;
  const gchar** names = nullptr;
  g_variant_get(startable, "(^a&s)", &names);
  bool found = false;
  for (const gchar** name = names; name && *name && !found; ++name) found = std::strcmp(*name, kFileManager) == 0;
  g_free(names);
  g_variant_unref(startable);
  return found;
}

// ShowItems of the file manager on `bus`; false when it did not answer.
bool ask_file_manager(GDBusConnection* bus, const std::string& file_uri) {
  const gchar* items[] = {file_uri.c_str(), nullptr};
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager,
      "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw);
  if (!reply) {
    GErrorPtr error(raw);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

Expected<void, IoError> open_address(const std::string& address) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw)) {
    GErrorPtr error(raw);
    return unexpected(IoError::other(error ? error->message : "the address could not be opened"));
  }
  return {};
}

Expected<void, IoError> show_in_file_manager(const std::filesystem::path& file) {
  auto [file_uri, folder_uri] = TRY(file_addresses(file));
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!bus) {
    GErrorPtr error(raw);
    return open_address(folder_uri);
  }
  std::unique_ptr<GDBusConnection, GObjectDeleter> owned(bus);
  // Without a file manager on the bus the folder is opened at once, so that a desktop with no
  // application for folders either is told so.
  if (!file_manager_on_bus(bus)) return open_address(folder_uri);
  // The file manager may take its time to start; nothing waits for it.
  try {
    std::thread([bus = std::move(owned), file_uri = std::move(file_uri), folder_uri = std::move(folder_uri)] {
      if (ask_file_manager(bus.get(), file_uri)) return;
      if (auto opened = open_address(folder_uri); !opened)
        std::fprintf(stderr, "Tarnik Import: the folder could not be shown: %s\n", opened.error().text().c_str());
    }).detach();
  } catch (const std::system_error& e) {
    return unexpected(IoError::other(e.what()));
  }
  return {};
}

}  // namespace tarnik::core::platform
