// What the Session's tests share: engine settings that reach the simulated phone over loopback and
// keep run folders in a temporary work area, and run folders of a finished reading made by the
// backup builder.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/kept/kept_index.hpp"
#include "engine/kept/keys.hpp"
#include "engine/session/session.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::session::testing {

inline EngineConfig config_for(const phone_sim::PhoneSim& sim, const std::filesystem::path& work) {
  EngineConfig config;
  config.work_dir = work;
  config.downloads = work.parent_path() / "Downloads";
  config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim.port());
  return config;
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

}  // namespace tarnik::session::testing
