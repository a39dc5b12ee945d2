// The window shell on Linux: GTK 3 and WebKitGTK 4.1.
//
// One window, "main", with one web view in an ephemeral web context. The page files are served from
// memory under the scheme "tarnik" (tarnik://app/<file>), registered secure and CORS-enabled so that
// module imports load; each answer is a whole response carrying the content security policy with the
// six script digests. Any other path answers 404.
//
// The page reaches the program through the IPC object `window.__tarnikIpc`, injected at document
// start into the main frame of the app page only:
//   invoke(cmd, args)          a promise: resolves with the command's JSON value, rejects with its
//                              one sentence (a string)
//   registerChannel(receiver)  a number, the channel's id; `receiver` is called with each record,
//                              {message, index} or {end: true, index}
//   unregisterChannel(id)      nothing arrives for `id` afterwards
//   channelTag                 "tarnik-channel": a channel is passed as "tarnik-channel:<id>"
// Calls travel as one JSON text over the script message handler "tarnik" and are answered through
// its reply; a call that is not permitted, or that does not come from the main window showing the
// app page, is refused before the dispatcher. Channel records reach the page by calling its receiver
// with the record as an argument. An element marked `data-tarnik-drag-region` moves the window when
// dragged and toggles it maximised on a double-click.
//
// Threads: every GTK and WebKit call is made on the main thread. Answers, channel records and the
// window's operations asked for from other threads are queued to it in order.
//
// Stand-ins for the desktop's own quit: SIGTERM, SIGINT and SIGHUP reach the main loop and are the
// application's quit, held by the same decision as a close.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <string>

#include "app/shell.hpp"
#include "app/task_runtime.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace tarnik::app {

struct AppContext;

inline constexpr char kPageScheme[] = "tarnik";
inline constexpr char kPageOrigin[] = "tarnik://app";

// What a tool that drives the shell adds (the real program adds nothing): a script injected into
// the app page after the page's own, which reports through the message handler "tarnikProbe".
struct ShellProbe {
  std::string script;
  std::function<void(std::string)> on_message;  // on the main thread
  std::function<void()> on_page_loaded;          // on the main thread, after each finished load
  std::function<void(int)> on_exit;              // the exit code, just before the process ends
  // On the main thread, each navigation or new window the view was asked for, once decided: its
  // address (empty when WebKit gave none) and whether it went ahead.
  std::function<void(const std::string& uri, bool allowed)> on_navigation;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellProbe probe = {});
  ~GtkShell() override;

  core::async::Executor task_executor() override { return runtime_->executor(); }
  std::shared_ptr<Channel> channel(std::uint32_t id) override;
  void show_notice(std::string_view title, std::string_view message) override;
  Expected<void, core::IoError> create_main_window(const WindowSettings& settings,
                                                   std::optional<Theme> theme) override;
  // Ends the process itself once the exit event has run (or setup ended the run); answers only
  // when the window system cannot be reached.
  int run_event_loop(App& app) override;
  std::shared_ptr<MainWindow> main_window() override;
  bool request_exit(int code) override;

  // Runs `job` on the main thread: now when called there, otherwise queued behind what is waiting.
  // Jobs queued after the event loop ended never run.
  void post(std::function<void()> job);

  // Main thread only, for tools that drive the shell: the web view (null when the window has gone),
  // the close button, the application's quit as a stop signal delivers it, and a picture of what
  // the web view shows, written as PNG.
  WebKitWebView* web_view() const { return view_; }
  void press_close_button();
  void quit_as_signalled();
  void snapshot(std::string path, std::function<void(bool)> done);

  // The rest serves the shell's own callbacks and handles.
  using FolderPromise =
      std::shared_ptr<std::promise<PickedFolder>>;
  std::uint64_t page() const { return page_.load(); }
  void deliver(std::uint64_t page, std::uint32_t channel, std::string record);
  void fix_theme(Theme theme);
  void paint_background(Rgba colour);
  void hide_window();
  std::optional<Theme> system_theme() const;
  void system_theme_changed(std::optional<Theme> theme);
  void show_folder_picker(FolderPromise chosen);
  struct Internals;

 private:
  void drain();
  void send_close_request();
  void load_app_page();
  void follow_system_theme();
  void install_quit_hold();
  void watch_portal();
  bool allows_navigation(const std::string& uri, int type);
  bool showing_app_page() const;
  void handle_call(JSCValue* message, WebKitScriptMessageReply* reply);

  ShellProbe probe_;
  App* app_ = nullptr;
  std::optional<TaskRuntime> runtime_;
  std::optional<int> ready_code_;
  int exit_code_ = 0;
  std::string policy_;  // the content security policy every answer carries

  // The queue of jobs for the main thread.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> loop_ended_{false};

  // Main thread only.
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  void* background_ = nullptr;           // the window's GtkCssProvider
  std::string app_page_;                 // tarnik://app/index.html
  bool loading_app_page_ = false;        // the next main-frame navigation to it is our own load
  std::optional<Theme> fixed_theme_;     // the window no longer follows the system
  bool quit_hold_installed_ = false;
  struct Press {
    int button = 0;
    int x = 0, y = 0;
    std::uint32_t time = 0;
  } last_press_;

  std::atomic<bool> window_alive_{false};
  std::atomic<std::uint64_t> page_{0};   // moves on at every page load
  std::atomic<int> system_theme_{-1};    // -1 unknown, else a Theme
  void* portal_ = nullptr;               // GDBusConnection*
};

}  // namespace tarnik::app
