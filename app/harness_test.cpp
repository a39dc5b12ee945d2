// The program's entry, setup and dispatcher in real processes: the command harness and the program
// itself, each started by its path.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/command_arguments.hpp"
#include "app/dispatcher.hpp"
#include "app/instance_lock.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/source_paths.hpp"
#include "tools/command-harness/harness_process.hpp"
#include "tools/command-harness/harness_shell.hpp"

namespace tarnik::app {
namespace {

using harness::HarnessProcess;
using harness::Json;
using test_support::TempDir;

using test_support::text_of;

struct stat status_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st;
}

auto event(const std::string& name) {
  return [name](const Json& line) { return line.value("event", "") == name; };
}
auto answer_to(int id) {
  return [id](const Json& line) { return line.contains("id") && line["id"] == id; };
}

std::vector<std::string> harness_argv(const std::filesystem::path& dir) {
  return {test_support::built_file("tools/command-harness/command-harness"), "--data-dir", (dir / "data").string(),
          "--downloads", (dir / "Downloads").string(), "--usbmuxd", "127.0.0.1:9"};  // nothing listens on the discard port
}

TEST(CommandHarness, ASecondInstanceLeavesWithZeroHavingTouchedNothing) {
  TempDir dir;
  HarnessProcess first(harness_argv(dir.path), dir.path / "first.err");
  ASSERT_TRUE(first.next(event("ready"))) << text_of(dir.path / "first.err");
  const auto lock_before = status_of(dir.path / "data" / "instance");
  const auto work_before = status_of(dir.path / "data" / "work");

  HarnessProcess second(harness_argv(dir.path), dir.path / "second.err");
  EXPECT_EQ(second.wait(), 0);
  auto notice = second.next(event("notice"));
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["title"], kNoticeTitle);
  EXPECT_EQ((*notice)["message"], kNoticeMessage);
  EXPECT_FALSE(second.next(event("ready"), std::chrono::milliseconds(100)));
  EXPECT_EQ(text_of(dir.path / "second.err"), std::string(kOtherInstanceLine) + "\n");
  const auto lock_after = status_of(dir.path / "data" / "instance");
  const auto work_after = status_of(dir.path / "data" / "work");
  EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
  EXPECT_EQ(work_after.st_mtim.tv_nsec, work_before.st_mtim.tv_nsec);
  EXPECT_EQ(work_after.st_mtim.tv_sec, work_before.st_mtim.tv_sec);

  // The first still answers, and its exit lets the lock go.
  first.send(Json{{"id", 1}, {"cmd", "device_status"}});
  auto answer = first.next(answer_to(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], (Json{{"state", "waiting"}}));
  first.send(Json{{"control", "exit"}});
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "instance"));
}

TEST(CommandHarness, CallsChannelsAndControlLines) {
  TempDir dir;
  HarnessProcess harness(harness_argv(dir.path), dir.path / "harness.err");
  ASSERT_TRUE(harness.next(event("ready"))) << text_of(dir.path / "harness.err");
  auto window = harness.next(event("window"));
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["label"], "main");

  // Started through the program's entry, SQLite takes its memory from the wiping methods.
  harness.send(Json{{"control", "sqlite-memory"}});
  auto memory = harness.next(event("sqlite-memory"));
  ASSERT_TRUE(memory);
  EXPECT_EQ((*memory)["code"], 0);
  EXPECT_EQ((*memory)["wiping"], true);

  harness.send(Json{{"id", 1}, {"cmd", "Quit"}});
  harness.send(Json{{"id", 2}, {"cmd", "watch_device"}, {"args", {{"onChange", "tarnik-channel:5"}}}});
  harness.send(std::string(R"({"id":3,"cmd":"set_close_guard","args":{"on":true,"on":true}})"));
  harness.send(Json{{"id", 4}, {"cmd", "toggle-maximized"}});
  harness.send(std::string("not json"));
  // Nested far deeper than any call of the page's: refused as arguments, and the harness lives on.
  harness.send(R"({"id":5,"cmd":"set_theme","args":)" + std::string(80'000, '[') + std::string(80'000, ']') + "}");
  harness.send(Json{{"control", "page-load"}});

  EXPECT_EQ((*harness.next(answer_to(1)))["error"], "the command `Quit` is not allowed for this window");
  // Subscribed: the channel stays open and gets the next change, not the current state.
  EXPECT_EQ((*harness.next(answer_to(2)))["ok"], nullptr);
  EXPECT_EQ((*harness.next(answer_to(3)))["error"], argument_sentence("set_close_guard", "on", "the key is given twice"));
  EXPECT_EQ((*harness.next(answer_to(4)))["ok"], nullptr);
  EXPECT_TRUE(harness.next(event("bad-line")));
  EXPECT_EQ((*harness.next(answer_to(5)))["error"], argument_sentence("set_theme", "mode", "it is missing"));
  EXPECT_TRUE(harness.next(event("control-ignored")));

  harness.close_input();  // the end of the input is the exit event
  EXPECT_EQ(harness.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "instance"));
}

// The input ends while a command still waits on a step of the Session: the command is dropped with
// the shell's tasks before the Session's runtime goes, whose strand it holds (the sanitizers see a
// late drop), and the harness leaves with 0.
TEST(CommandHarness, TheInputEndsWithACommandStillWaiting) {
  TempDir dir;
  HarnessProcess harness(harness_argv(dir.path), dir.path / "harness.err");
  ASSERT_TRUE(harness.next(event("ready"))) << text_of(dir.path / "harness.err");
  harness.send(Json{{"id", 1}, {"cmd", "recover_leftovers"}});
  harness.send(Json{{"id", 2}, {"cmd", "quit"}});
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0) << text_of(dir.path / "harness.err");
  EXPECT_EQ(text_of(dir.path / "harness.err"), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "instance"));
}

// A channel's messages reach the output numbered in sending order, and the end marker carries
// their count once the last reference goes.
TEST(CommandHarness, ChannelRecordsAsTheShellDeliversThem) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    harness::HarnessShell shell(nullptr, out);
    auto channel = shell.channel(3);
    EXPECT_TRUE(channel->send(R"({"phase":"reading"})"));
    auto kept = channel;  // a step may keep its own reference
    channel.reset();
    EXPECT_TRUE(kept->send(R"("two")"));
  }
  std::rewind(out);
  std::vector<Json> lines;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out)) lines.push_back(Json::parse(buffer));
  std::fclose(out);
  EXPECT_EQ(lines, (std::vector<Json>{
                       Json{{"channel", 3}, {"message", {{"phase", "reading"}}}, {"index", 0}},
                       Json{{"channel", 3}, {"message", "two"}, {"index", 1}},
                       Json{{"channel", 3}, {"end", true}, {"index", 2}},
                   }));
}

// A line far longer than the pipe holds goes out whole and in order while the reader takes small
// pieces and signals (whose handler does not restart calls) keep landing on the writing thread.
TEST(CommandHarness, ALongLineGoesWholeThroughAFullPipeAndSignals) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  struct sigaction wake{}, before{};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &wake, &before), 0);

  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string expected = R"({"id":1,"ok":")" + body + R"("})" "\n" R"({"id":2})" "\n";
  std::atomic<bool> done = false;
  std::string received;
  {
    harness::HarnessShell shell(nullptr, out);
    std::thread writer([&] {
      shell.write_parts(R"({"id":1,"ok":")", body, R"("})");
      shell.write_text(R"({"id":2})");
      done = true;
    });
    char piece[1000];
    while (received.size() < expected.size()) {
      if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
      pollfd ready{fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 5000) == 0) break;  // a lost piece: the line never ends
      const ssize_t n = ::read(fds[0], piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      received.append(piece, static_cast<std::size_t>(n));
    }
    writer.join();
  }
  ::sigaction(SIGUSR1, &before, nullptr);
  std::fclose(out);
  ::close(fds[0]);
  EXPECT_TRUE(received == expected) << received.size() << " bytes, not " << expected.size();
}

// The client finds lines however the reads cut them: a line of megabytes in pieces, short lines
// together in one write, a line end that arrives alone, and a long line after short ones.
TEST(CommandHarness, TheClientReadsLinesHoweverTheyArrive) {
  TempDir dir;
  const std::string script =
      "import sys, time\n"
      "out = sys.stdout.buffer\n"
      "def send(b):\n"
      "    out.write(b); out.flush(); time.sleep(0.005)\n"
      "long = bytes(97 + i * 7 % 26 for i in range(3 << 20))\n"
      "for i in range(0, len(long), 400000): send(long[i:i + 400000])\n"
      "send(b'\\none\\ntwo\\nthr')\n"
      "send(b'ee')\n"
      "send(b'\\n')\n"
      "send(b'four\\n' + long[:1 << 20] + b'\\n')\n"
      "send(long + b'\\nfive\\n')\n";
  HarnessProcess writer({"/usr/bin/python3", "-c", script}, dir.path / "writer.err");
  std::string long_line(3 << 20, '\0');
  for (std::size_t i = 0; i < long_line.size(); ++i) long_line[i] = static_cast<char>('a' + i * 7 % 26);
  const std::vector<std::string> expected = {long_line, "one", "two", "three", "four", long_line.substr(0, 1 << 20),
                                             long_line, "five"};
  for (const auto& line : expected) {
    auto got = writer.next_text(std::chrono::seconds(20));
    ASSERT_TRUE(got) << text_of(dir.path / "writer.err");
    EXPECT_TRUE(*got == line) << got->size() << " bytes, not " << line.size() << ": " << got->substr(0, 40);
  }
  EXPECT_FALSE(writer.next_text(std::chrono::seconds(5)));
  EXPECT_EQ(writer.wait(), 0);
}

// Both programs take every block from the wiping heap: it replaces malloc and free in the
// executable itself, where the system's libraries find them.
TEST(Program, LinksTheWipingHeap) {
#ifndef TARNIK_WIPING_HEAP_LINKED
  GTEST_SKIP() << "this build has no wiping heap (a sanitizer build brings its own malloc)";
#else
  for (const std::string& program :
       {test_support::built_file("app/tarnik-import"), test_support::built_file("tools/command-harness/command-harness")}) {
    const auto symbols = test_support::command_output("nm -D --defined-only '" + program + "'");
    EXPECT_NE(symbols.find(" T malloc\n"), std::string::npos) << program;
    EXPECT_NE(symbols.find(" T free\n"), std::string::npos) << program;
  }
#endif
}

}  // namespace
}  // namespace tarnik::app
