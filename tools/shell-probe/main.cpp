// shell-probe: the program's entry, setup and real window shell, with the command harness's
// overrides, driven by JSON lines so that tests and benchmarks can look into the page it shows.
//
//   shell-probe [--data-dir DIR] [--downloads DIR] [--usbmuxd HOST:PORT | --usbmuxd unix:PATH]
//
// Lines in (standard input):
//   {"id": n, "eval": "<body>"}        runs <body> in the page as an async function; its value is
//                                      answered as {"id": n, "ok": value} or {"id": n, "error": text}
//   {"control": "close"}               the window's close button
//   {"control": "crash"}               ends the web process (the shell loads the page again)
//   {"control": "snapshot", "path": P, "x": X, "y": Y}
//                                      writes what the web view shows to P (PNG); answered with
//                                      {"event": "snapshot", "ok", "pixel": "#RRGGBB"}, the colour at
//                                      X, Y (10, 10 when not given)
//   {"control": "window"}              {"event": "window", "title", "x", "y", "width", "height",
//                                      "visible", "maximized", "background": "#RRGGBB" (the web
//                                      view's), "dialogs": [titles of other shown windows]}
//   {"control": "resize", "width": W, "height": H}   asks the window for that size
//   {"control": "dialogs-cancel"}      answers every shown dialog with Cancel
//   {"control": "ticks-start"}         starts a 10 ms timer on the main loop
//   {"control": "ticks-stop"}          stops it: {"event": "ticks", "count", "p50", "p99", "max"},
//                                      the gaps between its ticks in milliseconds
// Lines out (standard output): the above answers, and
//   {"event": "loaded", "uri", "ms"}   each finished page load, ms since the process started
//   {"event": "page", "message": m}    what the page sent with window.__probe(m)
//   {"event": "close-requested"}       the page received "tarnik-close-requested"
//   {"event": "navigation", "uri", "allowed"}
//                                      each navigation or new window the view was asked for, once
//                                      the shell decided whether it goes ahead
//   {"event": "exit", "code": c}       the event loop has ended and the exit event has run
#include <cairo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/shell/gtk_shell.hpp"
#include "tools/command-harness/setup_flags.hpp"

namespace {

using Json = nlohmann::ordered_json;
using tarnik::app::GtkShell;

const auto g_started = std::chrono::steady_clock::now();
GtkShell* g_shell = nullptr;

void write_line(const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

constexpr char kProbeScript[] = R"js((() => {
  const send = (m) => window.webkit.messageHandlers.tarnikProbe.postMessage(JSON.stringify(m));
  window.addEventListener('tarnik-close-requested', () => send({ closeRequested: true }));
  Object.defineProperty(window, '__probe', { value: send });
})();)js";

void on_probe_message(std::string text) {
  auto message = Json::parse(text, nullptr, false);
  if (message.is_object() && message.contains("closeRequested")) write_line({{"event", "close-requested"}});
  else write_line({{"event", "page"}, {"message", message}});
}

void on_page_loaded() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started);
  const char* uri = g_shell->web_view() ? webkit_web_view_get_uri(g_shell->web_view()) : nullptr;
  write_line({{"event", "loaded"}, {"uri", uri ? uri : ""}, {"ms", ms.count()}});
}

void evaluate(Json id, const std::string& body) {
  WebKitWebView* view = g_shell->web_view();
  if (!view) {
    write_line({{"id", id}, {"error", "no web view"}});
    return;
  }
  auto* kept = new Json(std::move(id));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Json> id(static_cast<Json*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          write_line({{"id", *id}, {"error", error ? error->message : "no value"}});
          if (error) g_error_free(error);
          return;
        }
        Json answer = nullptr;
        if (gchar* json = jsc_value_to_json(value, 0)) {
          answer = Json::parse(json, nullptr, false);
          g_free(json);
        }
        g_object_unref(value);
        write_line({{"id", *id}, {"ok", answer}});
      },
      kept);
}

Json window_report() {
  Json dialogs = Json::array();
  GtkWidget* main = g_shell->web_view() ? gtk_widget_get_toplevel(GTK_WIDGET(g_shell->web_view())) : nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (window == main || !gtk_widget_get_visible(window)) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    dialogs.push_back(title ? title : "");
  }
  g_list_free(all);
  if (!main) return {{"event", "window"}, {"visible", false}, {"dialogs", dialogs}};
  gint width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(main), &width, &height);
  gtk_window_get_position(GTK_WINDOW(main), &x, &y);
  const char* title = gtk_window_get_title(GTK_WINDOW(main));
  GdkRGBA colour{};
  webkit_web_view_get_background_color(g_shell->web_view(), &colour);
  char background[8];
  std::snprintf(background, sizeof background, "#%02X%02X%02X", static_cast<unsigned>(colour.red * 255 + 0.5),
                static_cast<unsigned>(colour.green * 255 + 0.5), static_cast<unsigned>(colour.blue * 255 + 0.5));
  return {{"event", "window"},
          {"title", title ? title : ""},
          {"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"visible", static_cast<bool>(gtk_widget_get_visible(main))},
          {"maximized", static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(main)))},
          {"background", background},
          {"dialogs", dialogs}};
}

void cancel_dialogs() {
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next)
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
  g_list_free(all);
}

void snapshot(const std::string& path, int x, int y) {
  g_shell->snapshot(path, [path, x, y](bool ok) {
    std::string pixel;
    if (ok) {
      cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
      if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 &&
          cairo_image_surface_get_width(image) > x && cairo_image_surface_get_height(image) > y) {
        cairo_surface_flush(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(image)) + x;
        char text[8];
        std::snprintf(text, sizeof text, "#%02X%02X%02X", (*p >> 16) & 0xFF, (*p >> 8) & 0xFF, *p & 0xFF);
        pixel = text;
      }
      cairo_surface_destroy(image);
    }
    write_line({{"event", "snapshot"}, {"ok", ok}, {"pixel", pixel}});
  });
}

// The main loop's 10 ms ticks, as they came.
std::vector<std::chrono::steady_clock::time_point> g_ticks;
guint g_tick_source = 0;

gboolean tick(gpointer) {
  g_ticks.push_back(std::chrono::steady_clock::now());
  return G_SOURCE_CONTINUE;
}

Json tick_report() {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < g_ticks.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(g_ticks[i] - g_ticks[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  auto at = [&](double q) { return gaps.empty() ? 0.0 : gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(q * gaps.size()))]; };
  return {{"event", "ticks"}, {"count", gaps.size()}, {"p50", at(0.5)}, {"p99", at(0.99)},
          {"max", gaps.empty() ? 0.0 : gaps.back()}};
}

void handle_line(const std::string& line) {
  auto value = Json::parse(line, nullptr, false);
  if (!value.is_object()) {
    write_line({{"event", "bad-line"}});
    return;
  }
  if (value.contains("eval") && value["eval"].is_string()) {
    evaluate(value.contains("id") ? value["id"] : Json(), value["eval"].get<std::string>());
    return;
  }
  const std::string control = value.value("control", "");
  if (control == "close") g_shell->press_close_button();
  else if (control == "crash" && g_shell->web_view()) webkit_web_view_terminate_web_process(g_shell->web_view());
  else if (control == "snapshot") snapshot(value.value("path", ""), value.value("x", 10), value.value("y", 10));
  else if (control == "window") write_line(window_report());
  else if (control == "dialogs-cancel") cancel_dialogs();
  else if (control == "resize" && g_shell->web_view())
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(g_shell->web_view()))), value.value("width", 0),
                      value.value("height", 0));
  else if (control == "ticks-start") {
    g_ticks.clear();
    if (!g_tick_source) g_tick_source = g_timeout_add(10, tick, nullptr);
  } else if (control == "ticks-stop") {
    if (g_tick_source) g_source_remove(g_tick_source);
    g_tick_source = 0;
    write_line(tick_report());
  }
  else write_line({{"event", "bad-line"}});
}

gboolean read_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_NORMAL && text) {
    std::string line(text, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) handle_line(line);
  }
  g_free(text);
  return status == G_IO_STATUS_NORMAL || status == G_IO_STATUS_AGAIN;
}

}  // namespace

int main(int argc, char** argv) {
  tarnik::app::SetupOptions options;
  if (!tarnik::harness::read_setup_flags("shell-probe", argc, argv, options)) return 2;
  GtkShell shell({kProbeScript, on_probe_message, on_page_loaded,
                  [](int code) { write_line({{"event", "exit"}, {"code", code}}); },
                  [](const std::string& uri, bool allowed) {
                    write_line({{"event", "navigation"}, {"uri", uri}, {"allowed", allowed}});
                  }});
  g_shell = &shell;
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), read_input, nullptr);
  return tarnik::app::program_main(shell, std::move(options));
}
