// Driving the command harness (or the program itself) from a test: the process started with its
// standard input and output on pipes and its standard error in a file, lines written and read as
// JSON. The process is killed by its id if it still runs when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnik::harness {

using Json = nlohmann::ordered_json;

class HarnessProcess {
 public:
  // How long a wait for a line goes on by default: long enough for a loaded two-core machine and the
  // sanitizers. A line that comes ends the wait at once.
  static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(90);

  // Starts `argv` (argv[0] a path) with the environment changed by `environment` (an empty value
  // unsets the name); standard error goes to `error_file`.
  HarnessProcess(const std::vector<std::string>& argv, const std::filesystem::path& error_file,
                 const std::map<std::string, std::string>& environment = {});
  ~HarnessProcess();
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes one line (a newline is added).
  void send(const std::string& line);
  void send(const Json& line) { send(line.dump()); }
  void close_input();
  // The next line that `wanted` accepts, within `limit`; lines passed over are kept for later
  // calls. None when the output ends or the time passes first.
  std::optional<Json> next(const std::function<bool(const Json&)>& wanted,
                           std::chrono::milliseconds limit = kPatience);
  // The next line as it was written, not read as JSON, within `limit`; none when the output ends or
  // the time passes first. Only for a caller that takes every line this way.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = kPatience);
  // Every line read as JSON so far and not yet taken.
  const std::deque<Json>& pending() const { return pending_; }
  // Waits for the end: the exit code, or -1 when it did not exit normally.
  int wait();
  // The same within `limit`; none when the process still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // The processor time the process has used so far, its threads' together (zero once it has gone).
  std::chrono::milliseconds processor_time() const;

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::deque<std::string> unread_;  // lines not yet read as JSON
  std::deque<Json> pending_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace tarnik::harness
