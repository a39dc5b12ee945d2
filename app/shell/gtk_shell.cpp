/*
 * Shows the page in a WebKit view and carries calls, answers and channel records between it and
 * the App. A call arrives on the main thread, is parsed and checked against the permission list,
 * then handled here or dispatched. Work that other threads ask of the window or the page goes
 * through one queue, drained on the main thread. A page number, raised at each load, keeps records
 * meant for an earlier page from a later one. run_event_loop comes first, since it sets the App,
 * the main thread and the web context that create_main_window needs; once its loop has run, it
 * ends the process.
 */
#include "app/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_config.hpp"
#include "app/close_guard.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/page_assets.hpp"
#include "app/shell/page_bridge.hpp"
#include "app/shell/system_theme.hpp"

namespace tarnik::app {

namespace {

// The signal name in create_main_window repeats this after its "::", so the two must change
// together.
constexpr char kProbeHandler[] = "tarnikProbe";
// The ways a Linux desktop ends the program: the window's close button (held by the window's own
// close handler in any case), a stop signal, and logging out (which ends the program with one).
constexpr char kQuitHoldInstalled[] =
    "Tarnik Import: quit hold installed: the window's close button, a stop signal and logging out are held while "
    "closing would lose something";
constexpr char kQuitHoldNotMainThread[] =
    "Tarnik Import: quit hold NOT installed (not on the main thread): a stop signal and logging out quit at once";
// Sent by PageReply's destructor, so that a call dropped without an answer does not leave the page
// waiting.
constexpr char kUnanswered[] = "the command ended without an answer";

// pthread_t has no value for "none", hence the flag beside it. Both are set at the start of
// run_event_loop, before the runtime is made, and read without a lock.
pthread_t g_main_thread{};
bool g_main_thread_known = false;

// False on every thread until run_event_loop has begun.
bool on_main_thread() { return g_main_thread_known && pthread_equal(pthread_self(), g_main_thread); }

// Text handed to GLib and JavaScriptCore must be UTF-8.
std::string valid_utf8(std::string text) {
  // Given a length, GLib counts a zero byte inside the text as invalid too, and the repair below
  // replaces it, so what comes out is not cut short when passed as a C string.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(made);
  g_free(made);
  return out;
}

// GDK wants each part from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2. Dividing by a whole number
// would leave 0 for everything below 255.
GdkRGBA gdk_colour(Rgba c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// The ending decides, in lower case only; any other path is served as plain bytes.
std::string_view mime_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// The page's policy with the six script digests added as allowed script sources.
std::string policy_with_digests(const AppContext& context) {
  // A browser takes the first script-src of a policy and passes over later ones, so this one
  // counts only while the context's own policy has none. Each digest must stand in single quotes
  // to be read as a hash.
  std::string policy = context.security.content_security_policy + "; script-src 'self'";
  for (const auto& digest : context.assets.script_digests) policy += " '" + digest + "'";
  return policy;
}

// A channel of the page that registered it: records are numbered in sending order and handed to the
// main thread in that order; the end marker follows when the program lets go.
class PageChannel final : public Channel {
 public:
  // `page` is the page number when the channel was made; send() and deliver() both compare it with
  // the current one.
  PageChannel(GtkShell& shell, std::uint64_t page, std::uint32_t id) : shell_(shell), page_(page), id_(id) {}
  // The job takes copies of the members, not `this`, because it may run after the channel is gone.
  // After three messages, numbered 0 to 2, the end marker carries index 3.
  ~PageChannel() override {
    std::lock_guard lock(mutex_);
    shell_.post([&shell = shell_, page = page_, id = id_, sent = sent_] {
      shell.deliver(page, id, fmt::format(R"({{"end":true,"index":{}}})", sent));
    });
  }
  bool send(std::string json) override {
    // The lock covers numbering and posting together. Otherwise one thread could take number 4,
    // another number 5, and the second reach the queue first.
    std::lock_guard lock(mutex_);
    // A refused record takes no number. The page may still change before the job runs, so
    // deliver() checks again.
    if (shell_.page() != page_) return false;
    // `json` goes in as it stands, without quoting, so it must already be a whole JSON text.
    auto record = fmt::format(R"({{"message":{},"index":{}}})", json, sent_++);
    shell_.post([&shell = shell_, page = page_, id = id_, record = std::move(record)]() mutable {
      shell.deliver(page, id, std::move(record));
    });
    return true;
  }

 private:
  GtkShell& shell_;
  const std::uint64_t page_;
  const std::uint32_t id_;
  std::mutex mutex_;
  std::uint64_t sent_ = 0;
};

// The answer of one call, given back on the main thread through WebKit's reply.
class PageReply final : public Reply {
 public:
  // WebKit lends the reply and the context for the length of its callback, while an answer may
  // come much later, so a reference to each is taken here. The job posted by answer() gives both
  // back.
  PageReply(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() override {
    if (reply_) answer(app::Json{{"error", kUnanswered}}.dump());
  }
  void resolve(std::string json) override { answer("{\"ok\":" + json + "}"); }
  void reject(std::string sentence) override {
    // By default dump() throws on text that is not UTF-8; the replace handler puts a replacement
    // character there, so a sentence with odd bytes still reaches the page.
    answer(app::Json{{"error", sentence}}.dump(-1, ' ', false, app::Json::error_handler_t::replace));
  }

 private:
  void answer(std::string text) {
    // The first answer takes the pointer and leaves null, so a later resolve, reject or the
    // destructor finds nothing to answer.
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    if (!reply) return;
    // The captured pointers stand on their own, because the PageReply may be destroyed before the
    // job runs. The references are dropped on the main thread, after the value is handed over.
    shell_.post([reply, context = context_, text = valid_utf8(std::move(text))] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  GtkShell& shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Holds the shell and not the window, so it may outlive the window: the shell's methods look at
// window_ again once they run on the main thread.
class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkShell& shell) : shell_(shell) {}
  void set_theme(Theme theme) override {
    shell_.post([&shell = shell_, theme] { shell.fix_theme(theme); });
  }
  void set_background(Rgba colour) override {
    shell_.post([&shell = shell_, colour] { shell.paint_background(colour); });
  }
  // Reads a stored number, so it needs no turn on the main thread and does not wait.
  std::optional<Theme> system_theme() override { return shell_.system_theme(); }
  void hide() override {
    shell_.post([&shell = shell_] { shell.hide_window(); });
  }
  PickedFolder pick_folder() override {
    // The wait below would block the very thread that must show the dialog and take its response,
    // and would never end.
    if (on_main_thread())
      return unexpected(CommandError::picker("the folder picker cannot wait on the window's own thread"));
    // Shared because std::function needs a job it can copy, and a promise can only be moved.
    auto chosen = std::make_shared<std::promise<PickedFolder>>();
    auto answer = chosen->get_future();
    shell_.post([&shell = shell_, chosen] { shell.show_folder_picker(chosen); });
    return answer.get();
  }

 private:
  GtkShell& shell_;
};

}  // namespace

// The callbacks GTK and WebKit call, each on the main thread.
struct GtkShell::Internals {
  // Runs once per scheduling: drain() clears the flag, and the next post() adds a new source.
  static gboolean drain(gpointer data) {
    static_cast<GtkShell*>(data)->drain();
    return G_SOURCE_REMOVE;
  }

  // Runs inside the loop, so gtk_main_quit has a loop to end. A code from on_ready, such as 1 for
  // a failed setup or 0 for a second instance, is kept in ready_code_ and becomes the process's
  // exit code.
  static gboolean ready(gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    shell.ready_code_ = shell.app_->on_ready();
    if (shell.ready_code_) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    // Installed only after a good setup; until then a stop signal has its default effect and ends
    // the process.
    shell.install_quit_hold();
    return G_SOURCE_REMOVE;
  }

  // The source stays, so a second signal after a held one is decided afresh.
  static gboolean quit_signal(gpointer data) {
    static_cast<GtkShell*>(data)->quit_as_signalled();
    return G_SOURCE_CONTINUE;
  }

  // Answers every request of the page's scheme: 200 with the embedded file, or 404 with an empty
  // body when the address is of another origin or names no file. Both carry the policy header.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::vector<std::uint8_t>> bytes;
    // The slash belongs to the test: without it, a longer host name that begins like the page's
    // origin would match as well.
    if (uri.starts_with(std::string(kPageOrigin) + "/") && path)
      bytes = read_page_file(shell.app_->context().assets.files, path);

    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (bytes) {
      length = static_cast<gint64>(bytes->size());
      // g_bytes_new copies, so the stream can be read after `bytes` is gone at the end of this
      // function; the stream keeps its own reference to the copy.
      GBytes* body = g_bytes_new(bytes->data(), bytes->size());
      stream = g_memory_input_stream_new_from_bytes(body);
      g_bytes_unref(body);
    } else {
      stream = g_memory_input_stream_new();
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    if (bytes) {
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_response_set_content_type(response, std::string(mime_type_of(path)).c_str());
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", shell.policy_.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // TRUE tells WebKit that the message is taken. The reply may follow long after this returns,
  // through the reference PageReply holds.
  static gboolean call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<GtkShell*>(data)->handle_call(message, reply);
    return TRUE;
  }

  static void probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    if (!shell.probe_.on_message) return;
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    shell.probe_.on_message(text ? text : "");
    g_free(text);
  }

  // Returning TRUE means the decision was made here. New windows are refused whatever their
  // address; other navigations are put to allows_navigation.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
    // A response decision is of another class, so this cast holds only after the return above.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* asked = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    const std::string uri = asked ? asked : "";
    // The type is tested first because allows_navigation uses up the one-time pass for the app
    // page; a request for a new window must not spend it.
    const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         shell.allows_navigation(uri, webkit_navigation_action_get_navigation_type(action));
    if (allowed) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);  // new windows and every other navigation
    if (shell.probe_.on_navigation) shell.probe_.on_navigation(uri, allowed);
    return TRUE;
  }

  // Null refuses the new window a script or link asks for.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // From here, channels made for the page before refuse to send, and their records still in
      // the queue are dropped by deliver().
      ++shell.page_;
      on_page_load_started(shell.app_->state());
    } else if (event == WEBKIT_LOAD_FINISHED && shell.probe_.on_page_loaded) {
      shell.probe_.on_page_loaded();
    }
  }

  // The page's process has ended and left the view without a live page, so the app page is loaded
  // again, as a new page with a new number.
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<GtkShell*>(data)->load_app_page();
  }

  // Keeps the press for "drag-window", which comes later as a message with no event of its own,
  // while GTK needs the button, place and time of a real press. FALSE lets the click go on to the
  // page.
  static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    if (event->type == GDK_BUTTON_PRESS)
      shell.last_press_ = {static_cast<int>(event->button), static_cast<int>(event->x_root),
                           static_cast<int>(event->y_root), event->time};
    return FALSE;
  }

  // FALSE lets GTK destroy the window, which leads to destroyed() and the loop's end.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    if (!hold_close(shell.app_->state())) return FALSE;
    shell.send_close_request();
    return TRUE;  // the window stays
  }

  // The view goes with the window that contains it, so both pointers are cleared; jobs that run
  // later test them before use.
  static void destroyed(GtkWidget*, gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    shell.window_ = nullptr;
    shell.view_ = nullptr;
    shell.window_alive_ = false;
    // The close was decided when it was asked for; with the window gone the loop ends.
    if (shell.loop_running_) gtk_main_quit();
  }

  // Anything but Select, such as Cancel or Escape, leaves `folder` empty, which means no choice
  // and not a failure. The promise can be set only once, and the holder made in show_folder_picker
  // is freed here.
  static void picker_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* chosen = static_cast<FolderPromise*>(data);
    std::optional<std::filesystem::path> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        folder = std::filesystem::path(name);
        g_free(name);
      }
    }
    (*chosen)->set_value(folder);
    delete chosen;
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  // A signal's parameters come as the sender made them: one of another shape is passed over, as if it
  // had not come.
  static void portal_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                     GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // "&s" lends strings that belong to `parameters`, while "v" gives a new reference that must be
    // dropped.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (std::strcmp(space, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
      auto theme = portal_choice(value);
      // Where the portal's value gives no choice, GTK's theme is asked instead.
      static_cast<GtkShell*>(data)->system_theme_changed(theme ? theme : gtk_theme_choice());
    }
    g_variant_unref(value);
  }

  // The call names the answer's type, (v), and GDBus refuses an answer of another as an error.
  static void portal_read(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!answer) return;  // no portal, or no answer of its type: GTK's theme stands
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    if (auto theme = portal_choice(value)) static_cast<GtkShell*>(data)->system_theme_changed(theme);
    g_variant_unref(value);
    g_variant_unref(answer);
  }
};

GtkShell::GtkShell(ShellProbe probe) : probe_(std::move(probe)) {}

GtkShell::~GtkShell() = default;

// On the main thread the job runs at once, ahead of those still queued, so order holds only among
// jobs posted from other threads. Once the loop has ended, jobs are dropped.
void GtkShell::post(std::function<void()> job) {
  if (loop_ended_) return;
  if (on_main_thread()) {
    job();
    return;
  }
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(job));
  // One idle source serves any number of waiting jobs. The flag changes under the queue's lock, so
  // a job is either taken by the coming drain or schedules the next one.
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // The default priority puts this before redraws, which GTK runs at a lower one; a busy page
    // does not hold answers back.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Internals::drain, this, nullptr);
  }
}

void GtkShell::drain() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(queue_mutex_);
    jobs.swap(queue_);
    drain_scheduled_ = false;
  }
  // Run outside the lock, so that other threads can go on posting meanwhile.
  for (auto& job : jobs) job();
}

std::shared_ptr<Channel> GtkShell::channel(std::uint32_t id) {
  return std::make_shared<PageChannel>(*this, page_.load(), id);
}

void GtkShell::deliver(std::uint64_t page, std::uint32_t channel, std::string record) {
  // Decides on the main thread, where page_ is raised: a record queued for page 1 is dropped once
  // page 2 has begun to load.
  if (!view_ || page != page_.load()) return;
  record = valid_utf8(std::move(record));
  // The record goes in as a named argument and is parsed in the page. It is never part of the
  // script's source, so no character in it needs escaping there.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "id", "u", channel);
  g_variant_dict_insert(&arguments, "record", "s", record.c_str());
  webkit_web_view_call_async_javascript_function(view_, "window.__tarnikIpc.receive(id, JSON.parse(record));", -1,
                                                 g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void GtkShell::show_notice(std::string_view title, std::string_view message) {
  // A string_view need not end in a zero, which GTK's C strings require. The "%s" formats below
  // keep a percent sign in the text from being read as a format.
  const std::string title_text(title), message_text(message);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             title_text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message_text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Runs a loop of its own until the notice is dismissed, so it can wait on the main thread.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// The order matters: message handlers and scripts are in place before the view is made, the view's
// signals are connected before the page loads, and the theme is settled before the window shows.
// Fails when a window is already there.
Expected<void, core::IoError> GtkShell::create_main_window(const WindowSettings& settings,
                                                           std::optional<Theme> theme) {
  if (window_) return unexpected(core::IoError::other("the window \"" + settings.label + "\" already exists"));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // kCallHandler must equal the name after "::" in the signal below, or calls from the page go
  // unheard.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tarnik", G_CALLBACK(&Internals::call), this);
  const std::string app_pattern = std::string(kPageOrigin) + "/*";
  const gchar* const app_only[] = {app_pattern.c_str(), nullptr};
  // Runs at document start, before the page's own scripts, in the top frame only and only on the
  // app's own addresses.
  WebKitUserScript* bridge =
      webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_only, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The probe runs at document end instead, when the page's elements exist. Without a probe script
  // its handler is not registered.
  if (!probe_.script.empty()) {
    webkit_user_content_manager_register_script_message_handler(content, kProbeHandler);
    g_signal_connect(content, "script-message-received::tarnikProbe", G_CALLBACK(&Internals::probe_message), this);
    WebKitUserScript* probe =
        webkit_user_script_new(probe_.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, app_only, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(web_settings, TRUE);
#endif
  webkit_settings_set_enable_javascript(web_settings, !settings.scripts_disabled);
  // The page is a plain document: drawn without the GL compositor, whose every frame of a moving
  // mark costs a whole window's composition where the graphics are drawn in software.
  webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context and the content manager can be given only at construction, hence g_object_new. The
  // view keeps its own references, so the local ones are dropped after it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "settings", web_settings, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Internals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Internals::create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Internals::load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Internals::web_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Internals::button_press), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, settings.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(settings.inner_size.width),
                              static_cast<gint>(settings.inner_size.height));
  GdkGeometry limits{};
  limits.min_width = static_cast<gint>(settings.min_size.width);
  limits.min_height = static_cast<gint>(settings.min_size.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), settings.resizable);
  if (const Icon* icon = app_->context().icon) {
    // Four bytes a pixel, hence a row of kIconSide * 4. The pixels are not copied and no release
    // function is given, so the icon's data must live as long as the pixbuf is in use.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                                 kIconSide * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
  }
  // Kept empty for now; paint_background loads a new rule into it at each change of colour, so it
  // must exist before fix_theme is called.
  background_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(background_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Internals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Internals::destroyed), this);

  // A saved choice fixes the window's theme and colour before it is shown; otherwise it follows the
  // system's and setup colours it.
  if (theme) fix_theme(*theme);
  else follow_system_theme();

  app_page_ = std::string(kPageOrigin) + "/" + settings.page;
  load_app_page();
  gtk_widget_show_all(window_);
  // Set last: until here main_window() answers null, so no command reaches a half-built window.
  window_alive_ = true;
  return {};
}

void GtkShell::load_app_page() {
  if (!view_) return;
  // Lets one navigation to app_page_ through. It is set before the load, because decide_policy
  // asks about that load too.
  loading_app_page_ = true;
  webkit_web_view_load_uri(view_, app_page_.c_str());
}

bool GtkShell::allows_navigation(const std::string& uri, int type) {
  if (loading_app_page_ && uri == app_page_) {
    // Used once, so the page cannot later load itself again on the same pass.
    loading_app_page_ = false;
    return true;
  }
  // Moving to a fragment of the page it shows stays on the page; a reload does not.
  if (type == WEBKIT_NAVIGATION_TYPE_RELOAD || !view_) return false;
  const char* current = webkit_web_view_get_uri(view_);
  if (!current) return false;
  // Cuts off the fragment; with no '#' the whole address stays. If app_page_ were O/p and the view
  // showed O/p#a, then O/p#b would be allowed, O/p refused as no longer than `here`, and O/p?q
  // refused because '#' does not follow.
  const std::string_view here = std::string_view(current).substr(0, std::string_view(current).find('#'));
  return here == app_page_ && uri.size() > here.size() && uri.starts_with(here) && uri[here.size()] == '#';
}

// The permission check rests on this. A fragment is left out of the comparison, but a query makes
// it another page.
bool GtkShell::showing_app_page() const {
  if (!view_) return false;
  const char* current = webkit_web_view_get_uri(view_);
  if (!current) return false;
  const std::string_view uri(current);
  return uri.substr(0, uri.find('#')) == app_page_;
}

void GtkShell::handle_call(JSCValue* message, WebKitScriptMessageReply* webkit_reply) {
  // Made before any check, so each early return below can answer, and a command that drops it
  // still answers through its destructor.
  auto reply = std::make_shared<PageReply>(*this, webkit_reply, jsc_value_get_context(message));
  if (!jsc_value_is_string(message)) {
    reply->reject("a call is one JSON text");
    return;
  }
  gchar* raw = jsc_value_to_string(message);
  const std::string text = raw ? raw : "";
  g_free(raw);
  auto parsed = parse_json_noting_duplicates(text);
  // The tests run left to right: "cmd" is looked up only in an object, and read only when present,
  // since reading a missing key through [] would add it.
  if (!parsed || !parsed->value.is_object() || !parsed->value.contains("cmd") || !parsed->value["cmd"].is_string()) {
    reply->reject("a call is one JSON object with \"cmd\", a string");
    return;
  }
  const std::string name = parsed->value["cmd"].get<std::string>();
  // The permission list first: only the 25 commands and the window's two operations, only for the
  // main window showing the app page.
  if (!app_->context().permissions.allows(name, "main", showing_app_page())) {
    reply->reject("the command `" + name + "` is not allowed for this window");
    return;
  }
  if (name == "drag-window") {
    // Moves the window only if the last press was the primary button, number 1; the page gets the
    // same null answer either way.
    if (window_ && last_press_.button == 1)
      gtk_window_begin_move_drag(GTK_WINDOW(window_), last_press_.button, last_press_.x, last_press_.y,
                                 last_press_.time);
    reply->resolve("null");
    return;
  }
  if (name == "toggle-maximized") {
    if (window_) {
      if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
      else gtk_window_maximize(GTK_WINDOW(window_));
    }
    reply->resolve("null");
    return;
  }
  // A call without "args" counts as one with an empty object.
  auto arguments = parsed->value.contains("args") ? parsed->value["args"] : app::Json::object();
  CommandCall call{name, Arguments::from(std::move(arguments), parsed->duplicates, {"args"}), reply};
  // The call holds its own reference to the reply, so this one can still reject when dispatch
  // finds no such command.
  if (!app_->dispatch(std::move(call))) reply->reject(command_not_found_sentence(name));
}

void GtkShell::send_close_request() {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, kCloseRequestScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Takes the same way as the user's click, through delete_event, so the close can be held.
void GtkShell::press_close_button() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

// Unlike the close button, an unheld signal ends the loop directly, with no delete event.
void GtkShell::quit_as_signalled() {
  if (app_ && hold_close(app_->state())) {
    // Answered at once; the page hears of it just after.
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->send_close_request();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  if (loop_running_) gtk_main_quit();
}

void GtkShell::install_quit_hold() {
  if (!on_main_thread()) {
    std::fprintf(stderr, "%s\n", kQuitHoldNotMainThread);
    return;
  }
  // A second set of sources would handle each signal twice.
  if (quit_hold_installed_) return;
  quit_hold_installed_ = true;
  // GLib calls the handler from the main loop and not inside the signal itself, so it may use GTK
  // and the App's state.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, &Internals::quit_signal, this);
  std::fprintf(stderr, "%s\n", kQuitHoldInstalled);
}

std::shared_ptr<MainWindow> GtkShell::main_window() {
  if (!window_alive_) return nullptr;
  return std::make_shared<GtkMainWindow>(*this);
}

// Does not ask the close guard. False before the loop runs and after it has stopped, when a posted
// job would never be reached; the quit command then ends the process itself.
bool GtkShell::request_exit(int code) {
  if (!loop_running_ || loop_ended_) return false;
  post([this, code] {
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
  return true;
}

void GtkShell::fix_theme(Theme theme) {
  // From here follow_system_theme does nothing, so a change of the system's theme no longer alters
  // GTK's setting.
  fixed_theme_ = theme;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
  paint_background(background_of(theme));
}

void GtkShell::follow_system_theme() {
  if (fixed_theme_) return;
  // An unknown system theme compares unequal to Dark and so counts as light.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", system_theme() == Theme::Dark,
               nullptr);
}

void GtkShell::paint_background(Rgba colour) {
  if (!window_ || !view_) return;
  // Alpha is set to 255 whatever the caller gave. The view and the window have separate
  // backgrounds, so both are painted: red 16, green 32, blue 255 gives #1020ff.
  const GdkRGBA rgba = gdk_colour({colour.r, colour.g, colour.b, 255});
  webkit_web_view_set_background_color(view_, &rgba);
  const auto css = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", colour.r, colour.g, colour.b);
  gtk_css_provider_load_from_data(GTK_CSS_PROVIDER(background_), css.c_str(), -1, nullptr);
}

void GtkShell::hide_window() {
  if (window_) gtk_widget_hide(window_);
}

std::optional<Theme> GtkShell::system_theme() const {
  // A negative number stands for no known choice, since one number can be read from any thread
  // without a lock.
  const int known = system_theme_.load();
  if (known < 0) return std::nullopt;
  return static_cast<Theme>(known);
}

void GtkShell::system_theme_changed(std::optional<Theme> theme) {
  const int value = theme ? static_cast<int>(*theme) : -1;
  // The exchange stores the new value and gives back the old one, so a repeated notice changes
  // nothing.
  if (system_theme_.exchange(value) == value) return;
  follow_system_theme();
  if (app_ && window_alive_) recolor_window(*app_, theme);
}

void GtkShell::show_folder_picker(FolderPromise chosen) {
  if (!window_) {
    // A thread is blocked in pick_folder until the promise is set, so this path must set it too.
    chosen->set_value(unexpected(CommandError::picker("the window has gone")));
    return;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  // Local folders only, because picker_response reads a file name and a remote place may have
  // none.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The holder on the heap keeps the promise until the response. The dialog is shown and not run,
  // so this returns at once and the main thread goes on.
  g_signal_connect(dialog, "response", G_CALLBACK(&Internals::picker_response), new FolderPromise(std::move(chosen)));
  gtk_widget_show(dialog);
}

// Calls `done` once on every path, at once with false when there is no view, otherwise later from
// WebKit's callback, which owns and frees the Snap.
void GtkShell::snapshot(std::string path, std::function<void(bool)> done) {
  if (!view_) {
    done(false);
    return;
  }
  struct Snap {
    std::string path;
    std::function<void(bool)> done;
  };
  auto* snap = new Snap{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Snap> snap(static_cast<Snap*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool ok = false;
        if (surface) {
          ok = cairo_surface_write_to_png(surface, snap->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        if (error) g_error_free(error);
        snap->done(ok);
      },
      snap);
}

void GtkShell::watch_portal() {
  // Only a session bus that is already there: asking GLib to start one would wait on the desktop.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // Keeps the connection's reference, and with it the subscription below.
  portal_ = bus;
  // Subscribed before the first read, so a change made between the two is not missed.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                     "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, &Internals::portal_setting_changed, this, nullptr);
  // Does not block; the call gives up after 1000 milliseconds, and the theme already stored then
  // stays.
  g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &Internals::portal_read, this);
}

int GtkShell::run_event_loop(App& app) {
  app_ = &app;
  // The calling thread becomes the main thread for post() and pick_folder, so this must come
  // before anything can post.
  g_main_thread = pthread_self();
  g_main_thread_known = true;
  // Without a display nothing has been started yet, so this path returns normally.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Tarnik Import: the window system could not be reached (is DISPLAY set?)\n");
    return 1;
  }
  runtime_.emplace();
  policy_ = policy_with_digests(app.context());

  // An ephemeral context keeps the page's data in memory and writes none to disk. The scheme is
  // registered before any view loads from it.
  web_context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_context_, kPageScheme, &Internals::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  // GTK's own choice comes first, so that a theme is known at setup; the portal's answer replaces
  // it if one arrives.
  if (auto theme = gtk_theme_choice()) system_theme_ = static_cast<int>(*theme);
  watch_portal();

  // Only queued here; gtk_main runs it, so setup happens with the loop already turning.
  g_idle_add(&Internals::ready, this);
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  int code = exit_code_;
  // A code from on_ready wins over the one request_exit stored, and exit_event is then not called.
  if (ready_code_) code = *ready_code_;
  else app.exit_event();
  loop_ended_ = true;
  // The loop ends the process: engine threads, an abandoned close or a blocking job may still run,
  // and nothing of this process is torn down under them.
  if (probe_.on_exit) probe_.on_exit(code);
  // _exit does not flush the standard streams, so lines still in their buffers would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace tarnik::app
