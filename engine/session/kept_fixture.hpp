// What the tests of keeping, kept copies and clean-up share: a Session over a temporary work area
// with small Argon2id costs, opened copies made from a built backup with a real messages database,
// the steps run as the commands run them, and the PyNaCl oracle of the kept format.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/backup-crypto/backup.hpp"
#include "engine/core/encoding.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/work_area.hpp"
#include "engine/session/clean_up.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/keeping.hpp"
#include "engine/session/kept_copies.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/test_session.hpp"
#include "tests/support/command.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::session::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_task;

inline constexpr char kKeptUdid[] = "00008030-KEPTCOPY0001";

// A backup whose messages database holds one conversation.
inline const test_support::BuiltBackup& kept_backup() {
  static const test_support::BuiltBackup backup = [] {
    test_support::MessagesDbBuilder db;
    auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
    auto chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
    db.add_message({.guid = "M1", .in_chat = chat, .text = "Hi", .handle_id = ann, .date = 100});
    return test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}});
  }();
  return backup;
}

inline ReadingFacts reading_facts(std::string udid = kKeptUdid, std::optional<std::string> host = std::nullopt) {
  ReadingFacts facts;
  facts.udid = std::move(udid);
  facts.trust_host_id = std::move(host);
  facts.reading_seconds = 93;
  facts.read_at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1'790'000'000'123));
  facts.facts.product_type = "iPhone14,5";
  facts.facts.locale = "en_GB";
  return facts;
}

// The run folder `name` of `work` as a finished reading leaves it, opened with its store.
inline OpenedCopy opened_copy(const fs::path& work, const std::string& name, ReadingFacts facts = reading_facts()) {
  auto key = kept::CopyKey::random().value();
  const fs::path run = work / name;
  test_support::seal_run_folder(kept_backup(), run, key, {.backup_folder = facts.udid, .contacts = false});
  auto index = kept::read_kept_index(run, key);
  if (!index) throw std::runtime_error(index.error().text());
  std::atomic<bool> cancel{false};
  auto opened = backup::open_backup(*index, backup::NoKey{}, cancel, 44, false);
  if (!opened) throw std::runtime_error("the built backup does not open");
  OpenedCopy copy;
  copy.facts = facts;
  copy.store = std::make_shared<LockedStore>(std::move(opened->store));
  copy.backup_date = opened->backup_date;
  copy.read.emplace(ReadCopy{std::move(facts), std::move(*index), std::move(key), std::nullopt});
  return copy;
}

// The settings of a test Session: the simulated phone's usbmuxd, a work area, small Argon2id costs.
inline EngineConfig small_config(const phone_sim::PhoneSim& sim, const fs::path& work) {
  EngineConfig config = config_for(sim, work);
  config.lock_memory_kib = 64;
  config.lock_passes = 1;
  config.lock_lanes = 1;
  config.watch_interval = 50ms;
  return config;
}

// Names of the entries of a folder, sorted; none when it does not exist.
inline std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct KeptSessionFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir dir;
  fs::path work = dir.path / "work";
  std::unique_ptr<Session> session;

  void SetUp() override {
    fs::create_directories(work);
    start_session();
  }
  void TearDown() override {
    if (session) close();
  }
  virtual EngineConfig config() { return small_config(*sim, work); }
  void start_session() { session = std::make_unique<Session>(config()); }

  SessionShared& shared() { return *session->shared(); }
  template <class T>
  bool state_is() {
    return shared().reading.lock()->state.is<T>();
  }
  OpenedCopy* opened() {
    // Only for reading in a test thread while no step runs.
    auto slot = shared().reading.lock();
    auto* open = slot->state.get<CopyState::Opened>();
    return open ? &open->copy : nullptr;
  }
  // Puts a freshly read copy in run folder `name` into the slot, as a finished reading leaves it.
  fs::path open_read(const std::string& name, ReadingFacts facts = reading_facts()) {
    OpenedCopy copy = opened_copy(work, name, std::move(facts));
    auto slot = shared().reading.lock();
    ++slot->reading_id;
    slot->state = CopyState{CopyState::Opened{std::move(copy)}};
    return work / name;
  }
  fs::path open_folder() {
    auto slot = shared().reading.lock();
    auto* open = slot->state.get<CopyState::Opened>();
    return open && open->copy.read ? open->copy.read->index.run_folder : fs::path();
  }

  template <class F>
  auto step(F body) {
    return run_task(run_step(*session, std::move(body)));
  }
  Expected<void, SessionError> keep(std::string password, bool same = false) {
    return step([=](std::shared_ptr<SessionShared> s) { return keep_open_copy(std::move(s), password, same); });
  }
  Expected<void, SessionError> unkeep() {
    return step([](std::shared_ptr<SessionShared> s) { return unkeep_open_copy(std::move(s)); });
  }
  Expected<bool, SessionError> open_kept_copy(std::string password) {
    return step([=](std::shared_ptr<SessionShared> s) { return open_kept(std::move(s), password); });
  }
  Expected<bool, SessionError> remove_kept_copy() {
    return step([](std::shared_ptr<SessionShared> s) { return remove_kept(std::move(s)); });
  }
  KeptCopy status() {
    return step([](std::shared_ptr<SessionShared> s) { return kept_copy_status(std::move(s)); }).value();
  }
  void close() {
    auto done = step([](std::shared_ptr<SessionShared> s) { return stop_current(std::move(s)); });
    ASSERT_TRUE(done);
  }
  // What a page reload does to the remembered password.
  void forget_key() { shared().kept_key.lock()->reset(); }
};

// The PyNaCl oracle of the kept format, run under Debian's Python.
inline std::string kept_oracle(const std::string& args) {
  return test_support::command_output("/usr/bin/python3 " + test_support::source_file("engine/kept/kept_oracle.py") +
                                      " " + args);
}

}  // namespace tarnik::session::testing
