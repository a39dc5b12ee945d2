// The clean-up of one export's files, the three files of a conversation of 500,000 messages (or the
// count given as the first argument), made once by export_step; each round places copies of them in
// the Downloads folder as this run's export and times clean_up_step removing them, beside `rm` of
// the same copies as the anchor. Each figure is the best of its rounds, wall time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "bench/mixed_conversation.hpp"
#include "bench/session_bench.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/session/clean_up.hpp"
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

constexpr int kRounds = 7;

using bench::check;
using bench::seconds_of;

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 500'000;
  if (messages < 1) return 2;
  core::install_sqlite_memory();
  test_support::TempDir dir;
  auto sim = phone_sim::PhoneSim::on_loopback();
  const session::EngineConfig config = bench::session_config(dir.path, *sim);
  session::Session s(config);
  (void)bench::open_in(s, bench::mixed_conversation_store(static_cast<int>(messages)));
  auto listed = run_task(run_step(s, [](std::shared_ptr<session::SessionShared> shared) {
    return session::list_step(std::move(shared), "", false);
  }));
  check(listed && listed->items.size() == 1, "listing the conversation");
  const session::ExportRequest request{.id = listed->items[0].id, .time_zone = "Europe/London"};
  auto made = run_task(run_step(s, [request](std::shared_ptr<session::SessionShared> shared) {
    return session::export_step(std::move(shared), request, nullptr);
  }));
  check(made.has_value(), "export_step");
  const session::MadeExport first = *session::last_export(*s.shared());
  const fs::path kept = dir.path / "kept";
  fs::create_directories(kept);
  std::uint64_t bytes = 0;
  for (const fs::path* path : {&first.text, &first.pdf, &first.manifest}) {
    bytes += fs::file_size(*path);
    fs::rename(*path, kept / path->filename());
  }

  // Copies of the three files in the Downloads folder, as this run's export.
  auto place = [&](bool listed_as_made) {
    session::MadeExport placed = first;
    const std::array<const fs::path*, 3> paths = {&placed.text, &placed.pdf, &placed.manifest};
    for (std::size_t i = 0; i < paths.size(); ++i) {
      fs::copy_file(kept / paths[i]->filename(), *paths[i]);
      placed.identities[i] = core::platform::file_identity(*paths[i]).value();
    }
    if (listed_as_made) {
      auto exports = s.shared()->exports.lock();
      exports->clear();
      exports->push_back(placed);
    }
    return placed;
  };
  double clean = std::numeric_limits<double>::max(), rm = clean;
  for (int round = 0; round < kRounds; ++round) {
    place(true);
    clean = std::min(clean, seconds_of([&] {
                       auto left = run_task(run_step(s, [](std::shared_ptr<session::SessionShared> shared) {
                         return session::clean_up_step(std::move(shared), session::CleanUpRequest{.files = true}, nullptr);
                       }));
                       check(left && left->empty(), "clean_up_step");
                     }));
    check(!fs::exists(first.text), "the clean-up's removal");
    const session::MadeExport placed = place(false);
    const std::string command = "rm -f '" + placed.text.string() + "' '" + placed.pdf.string() + "' '" +
                                placed.manifest.string() + "' && sync -f '" + config.downloads.string() + "'";
    rm = std::min(rm, seconds_of([&] { check(std::system(command.c_str()) == 0, "rm"); }));
  }
  std::printf("clean-up of the export of %ld messages: three files, %llu bytes\n", messages,
              static_cast<unsigned long long>(bytes));
  std::printf("%-44s %8.3f s   anchor %-30s %8.3f s   ratio %.3f\n", "clean_up_step (files)", clean, "rm and sync -f", rm,
              clean / rm);
  return 0;
}
