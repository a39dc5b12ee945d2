#include "tools/command-harness/harness_shell.hpp"

#include <poll.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "app/dispatcher.hpp"
#include "engine/core/platform/process.hpp"
#include "engine/core/sqlite_memory.hpp"

namespace tarnik::harness {

namespace {

class HarnessChannel final : public app::Channel {
 public:
  HarnessChannel(HarnessShell& shell, std::uint32_t id) : shell_(shell), id_(id) {}
  ~HarnessChannel() override {
    shell_.write_line({{"channel", id_}, {"end", true}, {"index", sent_.load()}});
  }
  bool send(std::string json) override {
    std::lock_guard lock(mutex_);  // keeps the indexes in sending order
    shell_.write_parts(fmt::format(R"({{"channel":{},"message":)", id_), json, fmt::format(R"(,"index":{}}})", sent_.load()));
    ++sent_;
    return true;
  }

 private:
  HarnessShell& shell_;
  std::uint32_t id_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> sent_{0};
};

class HarnessReply final : public app::Reply {
 public:
  HarnessReply(HarnessShell& shell, app::Json id) : shell_(shell), id_(std::move(id)) {}
  // The result's JSON text goes out as the command wrote it, as a window's bridge hands it on.
  void resolve(std::string json) override {
    shell_.write_parts(fmt::format(R"({{"id":{},"ok":)", id_.dump()), json, "}");
  }
  void reject(std::string sentence) override { shell_.write_line({{"id", id_}, {"error", std::move(sentence)}}); }

 private:
  HarnessShell& shell_;
  app::Json id_;
};

// Whether SQLite hands its memory to the wiping methods. SQLite answers only before it has started;
// once started, the code says so (SQLITE_MISUSE) and `wiping` is false.
app::Json sqlite_memory_report() {
  sqlite3_mem_methods methods{};
  int code = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &methods);
  bool wiping = code == SQLITE_OK && methods.xMalloc == &core::allocate_sqlite_block &&
                methods.xFree == &core::free_sqlite_block && methods.xRealloc == &core::resize_sqlite_block &&
                methods.xSize == &core::sqlite_block_size && methods.xRoundup == &core::round_sqlite_size &&
                methods.xInit == &core::init_sqlite_memory;
  return {{"event", "sqlite-memory"}, {"wiping", wiping}, {"code", code}};
}

}  // namespace

// The main window's stand-in: each call is a line, and the picker takes its answers from the
// control lines.
class HarnessShell::Window final : public app::MainWindow {
 public:
  explicit Window(HarnessShell& shell) : shell_(shell) {}
  void set_theme(app::Theme theme) override {
    shell_.write_line({{"event", "window-theme"}, {"theme", theme == app::Theme::Dark ? "dark" : "light"}});
  }
  void set_background(app::Rgba c) override {
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02X%02X%02X", c.r, c.g, c.b);
    shell_.write_line({{"event", "window-background"}, {"colour", colour}});
  }
  std::optional<app::Theme> system_theme() override { return std::nullopt; }
  void hide() override { shell_.write_line({{"event", "window-hidden"}}); }
  PickerAnswer pick_folder() override {
    shell_.write_line({{"event", "picker"}});
    return shell_.next_picker_answer();
  }

 private:
  HarnessShell& shell_;
};

std::shared_ptr<app::MainWindow> HarnessShell::main_window() {
  std::lock_guard lock(mutex_);
  if (window_gone_) return nullptr;
  return std::make_shared<Window>(*this);
}

HarnessShell::PickerAnswer HarnessShell::next_picker_answer() {
  std::unique_lock lock(mutex_);
  picker_answered_.wait(lock, [&] { return !picker_answers_.empty() || ending_; });
  if (picker_answers_.empty()) return std::optional<std::filesystem::path>();
  PickerAnswer answer = std::move(picker_answers_.front());
  picker_answers_.pop_front();
  return answer;
}

bool HarnessShell::request_exit(int code) {
  write_line({{"event", "exit-requested"}, {"code", code}});
  const std::uint64_t one = 1;
  return wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) == sizeof one;
}

void HarnessShell::write_line(const app::Json& line) {
  write_text(line.dump(-1, ' ', false, app::Json::error_handler_t::replace));
}

void HarnessShell::write_text(std::string line) { write_parts(line, {}, {}); }

void HarnessShell::write_parts(std::string_view head, std::string_view body, std::string_view tail) {
  std::lock_guard lock(out_mutex_);
  std::fflush(out_);  // nothing is written through the stream's buffer; should anything be, it goes first
  // The pieces go straight to the descriptor in one call, however long the line: another call
  // carries on where the system took fewer bytes or a signal came before any were taken.
  iovec parts[4];
  int count = 0;
  for (std::string_view part : {head, body, tail, std::string_view("\n")})
    if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
  const int fd = ::fileno(out_);
  for (iovec* next = parts; count > 0;) {
    const ssize_t written = ::writev(fd, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a descriptor that does not block: wait until it takes more
        pollfd ready{fd, POLLOUT, 0};
        (void)::poll(&ready, 1, -1);
        continue;
      }
      return;  // the reader has gone: the line is dropped, as the stream would have dropped it
    }
    for (auto left = static_cast<std::size_t>(written); left > 0;) {
      const std::size_t taken = std::min(left, next->iov_len);
      next->iov_base = static_cast<char*>(next->iov_base) + taken;
      next->iov_len -= taken;
      left -= taken;
      if (next->iov_len == 0) {
        ++next;
        --count;
      }
    }
  }
}

std::shared_ptr<app::Channel> HarnessShell::channel(std::uint32_t id) {
  return std::make_shared<HarnessChannel>(*this, id);
}

void HarnessShell::show_notice(std::string_view title, std::string_view message) {
  write_line({{"event", "notice"}, {"title", title}, {"message", message}});
}

Expected<void, core::IoError> HarnessShell::create_main_window(const app::WindowSettings& settings,
                                                               std::optional<app::Theme> theme) {
  app::Json shown = nullptr;
  if (theme) shown = *theme == app::Theme::Dark ? "dark" : "light";
  write_line({{"event", "window"}, {"label", settings.label}, {"theme", shown}});
  return {};
}

void HarnessShell::handle_line(app::App& app, const std::string& line, bool& exit) {
  auto parsed = app::parse_json_noting_duplicates(line);
  if (!parsed || !parsed->value.is_object()) {
    write_line({{"event", "bad-line"}, {"error", parsed ? "a line is one JSON object" : parsed.error().text()}});
    return;
  }
  const app::Json& value = parsed->value;
  if (auto control = value.find("control"); control != value.end()) {
    const std::string name = control->is_string() ? control->get<std::string>() : "";
    if (name == "exit") {
      exit = true;
    } else if (name == "sqlite-memory") {
      write_line(sqlite_memory_report());
    } else if (name == "picker") {
      PickerAnswer answer = std::optional<std::filesystem::path>();
      if (auto error = value.find("error"); error != value.end() && error->is_string())
        answer = unexpected(app::CommandError::picker(error->get<std::string>()));
      else if (auto folder = value.find("folder"); folder != value.end() && folder->is_string())
        answer = std::optional<std::filesystem::path>(folder->get<std::string>());
      std::lock_guard lock(mutex_);
      picker_answers_.push_back(std::move(answer));
      picker_answered_.notify_all();
    } else if (name == "no-window") {
      std::lock_guard lock(mutex_);
      window_gone_ = true;
    }
    else write_line({{"event", "control-ignored"}, {"control", *control}});
    return;
  }
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) {
    write_line({{"event", "bad-line"}, {"error", "a call needs \"cmd\", a string"}});
    return;
  }
  const app::Json id = value.contains("id") ? value["id"] : app::Json();
  auto reply = std::make_shared<HarnessReply>(*this, id);
  const std::string name = cmd->get<std::string>();
  // The shell's own checks: the permission list, then the dispatcher's answer that no command has
  // the name. The window's two operations run no code of the program.
  if (!app.context().permissions.allows(name, "main", true)) {
    reply->reject("the command `" + name + "` is not allowed for this window");
    return;
  }
  const auto& operations = app.context().permissions.window_operations;
  if (std::find(operations.begin(), operations.end(), name) != operations.end()) {
    reply->resolve("null");
    return;
  }
  auto arguments = value.contains("args") ? value["args"] : app::Json::object();
  app::CommandCall call{name, app::Arguments::from(std::move(arguments), parsed->duplicates, {"args"}), reply};
  if (!app.dispatch(std::move(call))) reply->reject(app::command_not_found_sentence(name));
}

int HarnessShell::run_event_loop(app::App& app) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  runtime_.emplace();
  if (auto code = app.on_ready()) {
    runtime_.reset();
    return *code;
  }
  write_line({{"event", "ready"}});
  // Lines are read straight from the descriptor, so that the wait also sees an exit request.
  bool exit = false;
  std::string pending;
  const int in = ::fileno(in_);
  char buffer[4096];
  while (!exit) {
    pollfd waits[2] = {{in, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents) break;  // the program asked the loop to end
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!pending.empty()) handle_line(app, pending, exit);
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t newline;
    while (!exit && (newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (!line.empty()) handle_line(app, line, exit);
    }
  }
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    picker_answered_.notify_all();
  }
  // The loop ends the process as the window's does: the exit event, then the process goes at once.
  // Engine threads, an abandoned close or a blocking job may still run, and nothing of this process
  // is torn down under them.
  app.exit_event();
  std::fflush(out_);
  std::fflush(stderr);
  core::platform::end_this_process_now(0);
}

}  // namespace tarnik::harness
