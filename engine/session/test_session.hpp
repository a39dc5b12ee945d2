// What the Session's tests share: engine settings that reach the simulated phone over loopback and
// keep run folders in a temporary work area, run folders of a finished reading made by the backup
// builder, and such a copy opened in a Session as a finished reading leaves it.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/kept/kept_index.hpp"
#include "engine/kept/keys.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/password.hpp"
#include "engine/session/session.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::session::testing {

inline EngineConfig config_for(const phone_sim::PhoneSim& sim, const std::filesystem::path& work) {
  EngineConfig config;
  config.work_dir = work;
  config.downloads = work.parent_path() / "Downloads";
  config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim.port());
  return config;
}

// The shared state as a new process would make it over the same work area: no sweep run yet, no
// record of its own, and the making-files marker looked at anew.
inline void as_at_a_new_start(SessionShared& shared) {
  shared.leftovers_swept = false;
  shared.first_sweep_done = false;
  shared.marker_at_start = making_files_marker_stands(shared.work_area);
  shared.placings.lock()->written.clear();
}

// The run folder `name` of `work`, as a finished reading leaves it, opened as a ReadCopy.
inline ReadCopy make_read_copy(const std::filesystem::path& work, const std::string& name) {
  static const test_support::BuiltBackup backup = test_support::build_backup(
      {{.relative_path = test_support::kSmsDbPath, .contents = test_support::Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'}}});
  auto key = kept::CopyKey::random();
  if (!key) throw std::runtime_error("no copy key");
  const std::filesystem::path run = work / name;
  test_support::seal_run_folder(backup, run, *key);
  auto index = kept::read_kept_index(run, *key);
  if (!index) throw std::runtime_error("the sealed run folder does not read back: " + index.error().text());
  return ReadCopy{ReadingFacts{.udid = "00000000-TARNIKTEST0000"}, std::move(*index), std::move(*key), std::nullopt};
}

// Seals `backup` into the run folder `name` of the Session's work area and opens it as the Session's
// copy, with `facts` as its reading's facts.
inline void open_copy(const Session& session, const test_support::BuiltBackup& backup, ReadingFacts facts,
                      const std::string& name = "run-00000000000000c0") {
  auto key = kept::CopyKey::random();
  if (!key) throw std::runtime_error("no copy key");
  const std::filesystem::path run = session.shared()->work_area / name;
  test_support::seal_run_folder(backup, run, *key, {.contacts = facts.contacts});
  auto index = kept::read_kept_index(run, *key);
  if (!index) throw std::runtime_error("the sealed run folder does not read back: " + index.error().text());
  auto step = [copy = std::make_shared<ReadCopy>(ReadCopy{std::move(facts), std::move(*index), std::move(*key), std::nullopt})](
                  std::shared_ptr<SessionShared> shared) -> Task<Expected<bool, SessionError>> {
    const std::uint64_t id = shared->reading.lock()->reading_id;
    auto opened = co_await open_read_copy(std::move(*copy), shared, id, std::nullopt, false);
    if (!opened) co_return unexpected(opened.error());
    co_return *opened;
  };
  auto opened = test_support::run_task(run_step(session, step));
  if (!opened || !*opened) throw std::runtime_error("the copy did not open: " + (opened ? std::string("refused") : opened.error().text()));
}

}  // namespace tarnik::session::testing
