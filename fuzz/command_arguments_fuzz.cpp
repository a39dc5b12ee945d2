// A command's arguments as the page sends them: the JSON object is read with its repeated keys
// noted and copied as the shells copy a call's arguments, and every kind of argument is read under
// the key "a". A read either gives a value or one sentence that names the key and the command. The
// seeds include arguments nested tens of thousands deep, so inputs may grow that long.
#include <cstdlib>
#include <string_view>

#include "app/command_arguments.hpp"
#include "app/shell.hpp"

namespace {

class NoShell final : public tarnik::app::Shell {
 public:
  tarnik::core::async::Executor task_executor() override { std::abort(); }
  std::shared_ptr<tarnik::app::Channel> channel(std::uint32_t) override { return nullptr; }
  void show_notice(std::string_view, std::string_view) override {}
  tarnik::Expected<void, tarnik::core::IoError> create_main_window(const tarnik::app::WindowSettings&,
                                                                   std::optional<tarnik::app::Theme>) override {
    return {};
  }
  int run_event_loop(tarnik::app::App&) override { return 0; }
  std::shared_ptr<tarnik::app::MainWindow> main_window() override { return nullptr; }
  bool request_exit(int) override { return false; }
};

template <class T>
void check(const tarnik::Expected<T, tarnik::app::CommandError>& read) {
  if (read) return;
  const std::string prefix = tarnik::app::argument_sentence("cmd", "a", "");
  if (read.error().text().compare(0, prefix.size(), prefix) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::app;
  auto parsed = parse_json_noting_duplicates(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const Arguments arguments = Arguments::from(parsed->value, parsed->duplicates);
  NoShell shell;
  const ArgumentReader read("cmd", arguments, shell);
  check(read.text("a"));
  check(read.boolean("a"));
  check(read.channel("a"));
  check(read.start_options("a"));
  check(read.export_request("a"));
  check(read.clean_up_request("a"));
  check(read.keep_request("a"));
  return 0;
}
