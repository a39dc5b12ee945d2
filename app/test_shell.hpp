// A shell for the application's tests: a task runtime of its own, channels and answers recorded,
// and the main window noted instead of made.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "app/task_runtime.hpp"

namespace tarnik::app::testing {

class TestShell final : public Shell {
 public:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers;  // "ok:<json>" or "error:<sentence>"
    std::map<std::uint32_t, std::vector<std::string>> channels;  // messages, then "end:<index>"
    std::optional<std::optional<Theme>> window;
    std::vector<std::string> notices;
    std::vector<std::string> window_calls;  // "theme:dark", "background:#0E0C0A", "hide", "picker"
    std::vector<int> exit_requests;
  };

  // The main window stand-in: every call noted; the picker answers from `picks`, in order (closed
  // without a choice once they run out). While `hold_picker` is set, a picker with no answer yet
  // waits for one, as the user takes their time: give_pick answers it.
  class TestWindow final : public MainWindow {
   public:
    explicit TestWindow(Record& record) : record_(record) {}
    void set_theme(Theme theme) override { note(theme == Theme::Dark ? "theme:dark" : "theme:light"); }
    void set_background(Rgba c) override {
      char text[32];
      std::snprintf(text, sizeof text, "background:#%02X%02X%02X", c.r, c.g, c.b);
      note(text);
    }
    std::optional<Theme> system_theme() override { return system; }
    void hide() override { note("hide"); }
    PickedFolder pick_folder() override {
      note("picker");
      std::unique_lock lock(record_.mutex);
      record_.changed.wait(lock, [&] { return !picks.empty() || !hold_picker; });
      if (picks.empty()) return std::optional<std::filesystem::path>();
      auto pick = picks.front();
      picks.erase(picks.begin());
      return pick;
    }
    void give_pick(PickedFolder pick) {
      std::lock_guard lock(record_.mutex);
      picks.push_back(std::move(pick));
      record_.changed.notify_all();
    }
    void hold_pickers(bool hold) {
      std::lock_guard lock(record_.mutex);
      hold_picker = hold;
      record_.changed.notify_all();
    }

    std::optional<Theme> system;
    std::vector<PickedFolder> picks;  // under record.mutex
    bool hold_picker = false;         // under record.mutex

   private:
    void note(std::string call) {
      std::lock_guard lock(record_.mutex);
      record_.window_calls.push_back(std::move(call));
      record_.changed.notify_all();
    }
    Record& record_;
  };

  // A picker still held lets go before the runtime, whose blocking pool it holds, goes.
  ~TestShell() override {
    if (window_) window_->hold_pickers(false);
  }

  core::async::Executor task_executor() override { return runtime_.executor(); }
  std::shared_ptr<Channel> channel(std::uint32_t id) override {
    {
      std::lock_guard lock(record_.mutex);
      record_.channels[id];
    }
    return std::make_shared<RecordedChannel>(record_, id);
  }
  void show_notice(std::string_view title, std::string_view) override {
    std::lock_guard lock(record_.mutex);
    record_.notices.emplace_back(title);
  }
  Expected<void, core::IoError> create_main_window(const WindowSettings&, std::optional<Theme> theme) override {
    std::lock_guard lock(record_.mutex);
    record_.window = theme;
    return {};
  }
  int run_event_loop(App&) override { return 0; }
  std::shared_ptr<MainWindow> main_window() override { return window_; }
  bool request_exit(int code) override {
    std::lock_guard lock(record_.mutex);
    record_.exit_requests.push_back(code);
    return true;
  }

  // Gives the shell a main window (none at first).
  std::shared_ptr<TestWindow> make_window() { return window_ = std::make_shared<TestWindow>(record_); }
  void remove_window() { window_.reset(); }

  std::shared_ptr<Reply> reply() { return std::make_shared<RecordedReply>(record_); }

  // How long an answer or a picker is waited for before the test gives up on it: calls answer in
  // moments, but a large argument read under the sanitizers on a loaded machine takes many seconds.
  static constexpr std::chrono::seconds kPatience{120};

  // The answer of the n-th call answered (from 0), once it has come.
  std::string answer(std::size_t n) {
    std::unique_lock lock(record_.mutex);
    record_.changed.wait_for(lock, kPatience, [&] { return record_.answers.size() > n; });
    return record_.answers.size() > n ? record_.answers[n] : "(no answer)";
  }
  // Waits until the window has shown `n` pickers in all; whether it has.
  bool pickers_shown(std::size_t n) {
    std::unique_lock lock(record_.mutex);
    return record_.changed.wait_for(lock, kPatience, [&] {
      return static_cast<std::size_t>(std::count(record_.window_calls.begin(), record_.window_calls.end(), "picker")) >= n;
    });
  }
  std::size_t answers_now() {
    std::lock_guard lock(record_.mutex);
    return record_.answers.size();
  }
  Record& record() { return record_; }

 private:
  class RecordedReply final : public Reply {
   public:
    explicit RecordedReply(Record& record) : record_(record) {}
    void resolve(std::string json) override { add("ok:" + json); }
    void reject(std::string sentence) override { add("error:" + sentence); }

   private:
    void add(std::string answer) {
      std::lock_guard lock(record_.mutex);
      record_.answers.push_back(std::move(answer));
      record_.changed.notify_all();
    }
    Record& record_;
  };

  class RecordedChannel final : public Channel {
   public:
    RecordedChannel(Record& record, std::uint32_t id) : record_(record), id_(id) {}
    ~RecordedChannel() override {
      std::lock_guard lock(record_.mutex);
      auto& messages = record_.channels[id_];
      messages.push_back("end:" + std::to_string(messages.size()));
    }
    bool send(std::string json) override {
      std::lock_guard lock(record_.mutex);
      record_.channels[id_].push_back(std::move(json));
      return true;
    }

   private:
    Record& record_;
    std::uint32_t id_;
  };

  Record record_;
  std::shared_ptr<TestWindow> window_;
  TaskRuntime runtime_{1};
};

}  // namespace tarnik::app::testing
