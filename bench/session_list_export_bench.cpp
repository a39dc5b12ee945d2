// The Session's listing and export steps beside the work they wrap, measured side by side in
// alternating rounds:
//   - on the listing benchmarks' generated store of 1,000,000 messages (or the count given as the
//     first argument): the first list_step of an opened copy (rows not yet cached) beside
//     list_conversation_rows alone, and a later search of the cached rows beside that first step;
//   - on the export benchmark's 20,000-message conversation: export_step (rows already listed, as
//     the page lists before it exports) beside export_conversation_files alone.
// Each figure is the best of its rounds, wall time; the steps run through run_step on the engine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>

#include "bench/conversation_list_store.hpp"
#include "bench/mixed_conversation.hpp"
#include "bench/session_bench.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/listing.hpp"
#include "engine/session/session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

using namespace tarnik;
namespace fs = std::filesystem;
using test_support::run_task;

constexpr int kRounds = 5;

using bench::check;
using bench::open_in;
using bench::seconds_of;

// Drops the cached rows so that the next list_step has to list from the store again. The Session
// must already hold an opened copy, since the state pointer is used unchecked; open_in sees to
// that. The lock lasts only for this statement, so it is released before the step that follows.
void forget_rows(session::Session& s) { s.shared()->reading.lock()->state.get<session::CopyState::Opened>()->copy.rows.reset(); }

void print(const char* figure, double f, const char* anchor, double a) {
  // The ratio is figure over anchor: 1.2 s beside 1.0 s prints 1.200, and a value under 1 means
  // the figure was the faster.
  std::printf("%-44s %8.3f s   anchor %-30s %8.3f s   ratio %.3f\n", figure, f, anchor, a, f / a);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number turns into 0 here, so the check below ends the run with 2 before any
  // store is built.
  const long messages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1'000'000;
  if (messages < 1) return 2;
  core::install_sqlite_memory();
  test_support::TempDir dir;
  auto sim = phone_sim::PhoneSim::on_loopback();
  const session::EngineConfig config = bench::session_config(dir.path, *sim);
  session::Session s(config);

  // Listing.
  {
    auto store = messages::open_store(bench::conversation_list_sources(messages), 44);
    check(store.has_value(), "opening the store");
    // The Session and this function share the one store, so the bare calls and the steps are timed
    // on the same data.
    auto locked = open_in(s, std::move(*store));
    // Starting from the largest double lets the first round's time win each std::min.
    double bare = std::numeric_limits<double>::max(), first = bare, search = bare;
    std::size_t rows = 0, found = 0;
    for (int round = 0; round < kRounds; ++round) {
      bare = std::min(bare, seconds_of([&] {
                        // The bare call goes round the Session's steps, so it takes the store's
                        // mutex itself.
                        std::lock_guard hold(locked->mutex);
                        auto listed = messages::list_conversation_rows(locked->store);
                        check(listed.has_value(), "list_conversation_rows");
                        rows = listed->size();
                      }));
      // Without this, every round after the first would find the rows cached by the round before,
      // and `first` would no longer time a full listing.
      forget_rows(s);
      first = std::min(first, seconds_of([&] {
                         auto listed = run_task(run_step(s, [](std::shared_ptr<session::SessionShared> shared) {
                           return session::list_step(std::move(shared), "", false);
                         }));
                         check(listed.has_value(), "the first list_step");
                       }));
      // This has to follow the first list_step of the same round, which leaves behind the cached
      // rows that the search reads.
      search = std::min(search, seconds_of([&] {
                          auto listed = run_task(run_step(s, [](std::shared_ptr<session::SessionShared> shared) {
                            return session::list_step(std::move(shared), "07700 900123", true);
                          }));
                          check(listed.has_value(), "a search");
                          found = listed->items.size();
                        }));
    }
    std::printf("listing %ld messages: %zu rows; the search finds %zu\n", messages, rows, found);
    print("first list_step", first, "list_conversation_rows", bare);
    // The anchor changes here: the ratio shows what a search of cached rows costs against a full
    // listing, not against the bare call.
    print("search of the cached rows", search, "the first list_step", first);
  }

  // Export.
  {
    // This store takes the place of the listing one as the Session's opened copy.
    auto locked = open_in(s, bench::mixed_conversation_store(20000));
    auto listed = run_task(run_step(s, [](std::shared_ptr<session::SessionShared> shared) {
      return session::list_step(std::move(shared), "", false);
    }));
    // With exactly one conversation, the id passed to export_step and the fixed {{1}} of the bare
    // call mean the same messages, so the two times can be compared.
    check(listed && listed->items.size() == 1, "listing the conversation");
    const std::string id = listed->items[0].id;
    const messages::ExportOptions options = bench::export_options();
    const fs::path bare_folder = dir.path / "bare";
    double bare = std::numeric_limits<double>::max(), step = bare;
    for (int round = 0; round < kRounds; ++round) {
      // Clearing and making the folder stays outside the timer, and each round writes into an
      // empty one.
      fs::remove_all(bare_folder);
      fs::create_directories(bare_folder);
      bare = std::min(bare, seconds_of([&] {
                        std::lock_guard hold(locked->mutex);
                        auto outcome = transcript::export_conversation_files(locked->store, {{1}}, options, bare_folder);
                        check(outcome.has_value(), "export_conversation_files");
                      }));
      // Removed outside the timer too, but not made again, unlike the bare folder.
      fs::remove_all(config.downloads);
      step = std::min(step, seconds_of([&] {
                        session::ExportRequest request{.id = id, .my_name = "Alex", .their_name = "Sam",
                                                       .time_zone = "Europe/London"};
                        auto made = run_task(run_step(s, [request](std::shared_ptr<session::SessionShared> shared) {
                          return session::export_step(std::move(shared), request, nullptr);
                        }));
                        // The error's own text is printed first, because check only names the step
                        // before it exits.
                        if (!made) std::fprintf(stderr, "%s\n", made.error().text().c_str());
                        check(made.has_value(), "export_step");
                      }));
    }
    std::printf("export of 20000 messages\n");
    print("export_step", step, "export_conversation_files", bare);
  }
  return 0;
}
