// Keeping and unkeeping the open copy through the Session: the password rules, the states that
// refuse, the sequence of the new lock and the other kept copies removed, locks already in the
// folder, the trust host id a copy inherits, every outcome of the write, a keep racing the other
// kept-copy steps and a Stop, and a keep killed after each of its steps.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <set>

#include <fmt/format.h>

#include "engine/kept/kept_record.hpp"
#include "engine/kept/lock.hpp"
#include "engine/session/kept_fixture.hpp"
#include "engine/session/leftovers.hpp"

namespace tarnik::session {
namespace {

using namespace testing;
using test_support::Bytes;
using test_support::read_file;
using test_support::write_file;

// The copy key sealed in the folder's lock, opened with `password`; none when it does not open.
std::optional<kept::CopyKey> open_lock(const fs::path& folder, std::string_view password) {
  kept::LockState state = kept::read_lock(folder);
  const auto* valid = state.get<kept::LockState::Valid>();
  if (!valid) return std::nullopt;
  auto key = kept::stretch_password(core::as_bytes(password), valid->lock.salt, valid->lock.settings);
  if (!key) return std::nullopt;
  return kept::unseal_copy_key(read_file(folder / kept::kLockFileName), *key);
}

std::uint64_t sequence_of(const fs::path& folder) { return kept::read_lock(folder).sequence().value_or(0); }

// The record a keep wrote into the open copy's index.
kept::KeptRecord record_in(const kept::KeptIndex& index) {
  EXPECT_TRUE(index.record);
  if (!index.record) return {};
  return kept::read_kept_record(index.record->span()).value().record;
}

std::set<std::string> kept_file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& name : entries_of(folder))
    if (name.size() == 32) names.insert(name);
  return names;
}

void put_lock_bytes(const fs::path& folder, std::function<void(Bytes&)> change) {
  Bytes lock = read_file(folder.parent_path() / "run-model" / kept::kLockFileName);
  change(lock);
  write_file(folder / kept::kLockFileName, lock);
}

// The phone the watcher reports as connected, with the host id of its pair record.
device::DeviceFacts watched_phone(std::string udid, std::string host_id, bool trusted_before = true) {
  device::DeviceFacts facts;
  facts.udid = std::move(udid);
  facts.pairing.host_id = std::move(host_id);
  facts.trusted_before = trusted_before;
  return facts;
}

struct KeepingFixture : KeptSessionFixture {
  // A kept copy of another run with `sequence` in work/run-<name>, for the sequence and the removals.
  fs::path kept_elsewhere(const std::string& name, std::uint64_t sequence) {
    const fs::path folder = work / name;
    fs::create_directories(folder);
    auto key = kept::stretch_password(core::as_bytes(std::string_view("other")), kept::Salt{}, {64, 1, 1}).value();
    auto bytes = kept::seal_lock(sequence, key, kept::CopyKey::random().value()).value();
    write_file(folder / kept::kLockFileName, Bytes(bytes.begin(), bytes.end()));
    return folder;
  }
  void remember_key(std::string udid, std::optional<std::string> host) {
    auto key = kept::stretch_password(core::as_bytes(std::string_view("remembered pw")), kept::Salt{}, {64, 1, 1}).value();
    *shared().kept_key.lock() = KeptKey{work / "run-gone", std::move(udid), std::move(host), std::move(key)};
  }
};

TEST_F(KeepingFixture, KeepingTable) {
  const std::string eight_two_byte = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  struct Case {
    const char* name;
    std::string password;
    bool same = false;
    std::function<void(KeepingFixture&)> before;  // after the copy run-a is open
    std::optional<std::string> error;              // none: kept
    std::function<void(KeepingFixture&, const fs::path& folder)> after;
  };
  auto kept_with = [](std::string password, std::uint64_t sequence) {
    return [=](KeepingFixture& f, const fs::path& folder) {
      EXPECT_TRUE(f.opened()->kept);
      EXPECT_TRUE(open_lock(folder, password)) << "the lock does not open with its password";
      EXPECT_EQ(sequence_of(folder), sequence);
      EXPECT_EQ(f.status().unlocked, true);
    };
  };
  auto unchanged = [](KeepingFixture& f, const fs::path& folder) {
    ASSERT_NE(f.opened(), nullptr);
    EXPECT_FALSE(f.opened()->kept);
    ASSERT_TRUE(f.opened()->read) << "the copy was not handed back";
    EXPECT_TRUE(kept_file_names(folder).empty()) << "kept files were renamed";
    EXPECT_FALSE(f.shared().kept_key.lock()->has_value());
    for (const auto& [path, file] : f.opened()->read->index.files) EXPECT_TRUE(kept::read_verified(f.opened()->read->index, path));
  };
  auto host_recorded = [](std::optional<std::string> host) {
    return [=](KeepingFixture& f, const fs::path&) {
      EXPECT_EQ(record_in(f.opened()->read->index).trust_host_id, host);
      EXPECT_EQ(f.shared().kept_key.lock()->value().trust_host_id, host);
    };
  };
  const std::vector<Case> cases = {
      {"seven characters", "abcdefg", false, {}, kPasswordTooShort, unchanged},
      {"seven two-byte characters", eight_two_byte.substr(2), false, {}, kPasswordTooShort, unchanged},
      {"eight two-byte characters", eight_two_byte, false, {}, {}, kept_with(eight_two_byte, 1)},
      {"eight spaces", "        ", false, {}, {}, kept_with("        ", 1)},
      {"empty, same password, none remembered", "", true, {}, kPasswordNotKnown, unchanged},
      {"empty, same password remembered", "", true, [](KeepingFixture& f) { f.remember_key("x", {}); }, {},
       kept_with("remembered pw", 1)},
      {"the gate held by another keep", "a good password", false, [](KeepingFixture& f) { f.shared().gate.try_enter(); },
       "the messages are not ready",
       [](KeepingFixture& f, const fs::path& folder) {
         f.shared().gate.leave();
         EXPECT_EQ(kept::read_lock(folder).is<kept::LockState::Absent>(), true);
       }},
      {"another copy of sequence 4 and a damaged one", "a good password", false,
       [](KeepingFixture& f) {
         f.kept_elsewhere("run-four", 4);
         fs::create_directories(f.work / "run-damaged");
         write_file(f.work / "run-damaged" / kept::kLockFileName, Bytes(154, 0xEE));
       },
       {},
       [&](KeepingFixture& f, const fs::path& folder) {
         kept_with("a good password", 5)(f, folder);
         EXPECT_EQ(entries_of(f.work), std::vector<std::string>{"run-a"});
       }},
      {"a valid lock already in the folder", "a good password", false,
       [](KeepingFixture& f) { put_lock_bytes(f.work / "run-a", [](Bytes&) {}); }, kNotKept, unchanged},
      {"a newer lock already in the folder", "a good password", false,
       [](KeepingFixture& f) { put_lock_bytes(f.work / "run-a", [](Bytes& b) { b[9] = 2; }); }, kNotKept, unchanged},
      {"a damaged lock already in the folder", "a good password", false,
       [](KeepingFixture& f) { put_lock_bytes(f.work / "run-a", [](Bytes& b) { b[100] ^= 1; }); }, kNotKept, unchanged},
      // A lock that cannot be read does not stop the keep, but a folder in its place cannot be
      // replaced: the copy stays open, unkept, under its new names, and every file still reads.
      {"a folder named lock", "a good password", false,
       [](KeepingFixture& f) { fs::create_directories(f.work / "run-a" / "lock" / "inner"); }, kNotKept,
       [](KeepingFixture& f, const fs::path& folder) {
         ASSERT_TRUE(f.opened() && f.opened()->read);
         EXPECT_FALSE(f.opened()->kept);
         EXPECT_EQ(kept_file_names(folder).size(), f.opened()->read->index.files.size());
         for (const auto& [path, file] : f.opened()->read->index.files)
           EXPECT_TRUE(kept::read_verified(f.opened()->read->index, path));
         EXPECT_FALSE(f.shared().kept_key.lock()->has_value());
       }},
      {"inherits the remembered trust when the phone still has it", "a good password", false,
       [](KeepingFixture& f) {
         f.remember_key(kKeptUdid, "HOST-MADE");
         f.shared().watch.lock()->facts = watched_phone(kKeptUdid, "HOST-MADE");
       },
       {}, host_recorded("HOST-MADE")},
      {"the last connected phone counts as well", "a good password", false,
       [](KeepingFixture& f) {
         f.remember_key(kKeptUdid, "HOST-MADE");
         f.shared().watch.lock()->last_facts = watched_phone(kKeptUdid, "HOST-MADE");
       },
       {}, host_recorded("HOST-MADE")},
      {"not when the phone's record is another trust", "a good password", false,
       [](KeepingFixture& f) {
         f.remember_key(kKeptUdid, "HOST-MADE");
         f.shared().watch.lock()->facts = watched_phone(kKeptUdid, "HOST-LATER");
       },
       {}, host_recorded(std::nullopt)},
      {"not from a key of another phone", "a good password", false,
       [](KeepingFixture& f) {
         f.remember_key("00008030-ANOTHERPHONE", "HOST-MADE");
         f.shared().watch.lock()->facts = watched_phone(kKeptUdid, "HOST-MADE");
       },
       {}, host_recorded(std::nullopt)},
      {"not when no phone was seen", "a good password", false,
       [](KeepingFixture& f) { f.remember_key(kKeptUdid, "HOST-MADE"); }, {}, host_recorded(std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    fs::remove_all(work);
    fs::create_directories(work);
    forget_key();
    {
      auto watch = shared().watch.lock();
      watch->facts.reset();
      watch->last_facts.reset();
    }
    // A model lock beside the copy, for the cases that put one in its folder.
    fs::create_directories(work / "run-model");
    auto model_key = kept::stretch_password(core::as_bytes(std::string_view("m")), kept::Salt{}, {64, 1, 1}).value();
    auto model = kept::seal_lock(7, model_key, kept::CopyKey::random().value()).value();
    write_file(work / "run-model" / kept::kLockFileName, Bytes(model.begin(), model.end()));
    const fs::path folder = open_read("run-a");
    if (c.before) c.before(*this);
    fs::remove_all(work / "run-model");
    auto kept = keep(c.password, c.same);
    if (c.error) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().text(), *c.error);
    } else {
      ASSERT_TRUE(kept) << kept.error().text();
      EXPECT_EQ(entries_of(folder).size(), 2 + opened()->read->index.files.size()) << "only the lock, the index and the files";
    }
    if (c.after) c.after(*this, folder);
  }
}

TEST_F(KeepingFixture, NoCopyToKeep) {
  EXPECT_EQ(keep("a good password").error().text(), "the messages are not ready");  // idle
  {
    auto slot = shared().reading.lock();
    slot->state = CopyState{CopyState::Read{make_read_copy(work, "run-waiting")}};
  }
  EXPECT_EQ(keep("a good password").error().text(), "the messages are not ready");  // waiting for its backup password
  EXPECT_EQ(unkeep().error().text(), "the messages are not ready");
  close();
  open_read("run-a");
  EXPECT_EQ(unkeep().error().text(), "the messages are not ready");  // open but not kept
}

// Keep, unkeep, keep again: the second keep renames every file again and writes a new record.
TEST_F(KeepingFixture, KeepUnkeepKeepAgain) {
  const fs::path folder = open_read("run-a");
  ASSERT_TRUE(keep("first password"));
  const std::set<std::string> first = kept_file_names(folder);
  EXPECT_EQ(keep("first password").error().text(), kAlreadyKept);

  ASSERT_TRUE(unkeep());
  EXPECT_TRUE(kept::read_lock(folder).is<kept::LockState::Absent>());
  EXPECT_FALSE(opened()->kept);
  EXPECT_FALSE(shared().kept_key.lock()->has_value());
  EXPECT_EQ(keep("", true).error().text(), kPasswordNotKnown);

  ASSERT_TRUE(keep("second password"));
  const std::set<std::string> second = kept_file_names(folder);
  EXPECT_EQ(second.size(), first.size());
  for (const auto& name : second) EXPECT_FALSE(first.contains(name)) << "a name was kept: " << name;
  EXPECT_TRUE(open_lock(folder, "second password"));
  EXPECT_FALSE(open_lock(folder, "first password"));
  EXPECT_EQ(record_in(opened()->read->index).udid, kKeptUdid);
  EXPECT_EQ(record_in(opened()->read->index).reading_seconds, 93u);

  // The lock already gone counts as removed; the copy is deleted when it is closed.
  fs::remove(folder / kept::kLockFileName);
  ASSERT_TRUE(unkeep());
  close();
  EXPECT_FALSE(fs::exists(folder));
}

// The password of a copy kept in this run locks the next copy read without asking again; the new
// copy replaces the old one.
TEST_F(KeepingFixture, SamePasswordKeepsTheNextCopy) {
  open_read("run-a");
  ASSERT_TRUE(keep("the first one"));
  close();
  const fs::path second = open_read("run-b");
  ASSERT_TRUE(keep("ignored", true));
  EXPECT_TRUE(open_lock(second, "the first one"));
  EXPECT_EQ(sequence_of(second), 2u);
  EXPECT_EQ(entries_of(work), std::vector<std::string>{"run-b"});
}

// Every outcome of the blocking write, through a stand-in that fails as the disk or the pool may.
TEST_F(KeepingFixture, EachOutcomeOfTheWrite) {
  struct Case {
    const char* name;
    std::function<KeptWrite(KeptWriteInput)> write;
    std::string error;
    std::function<void(KeepingFixture&, const fs::path&)> after;
  };
  const std::vector<Case> cases = {
      {"the task fails", [](KeptWriteInput) -> KeptWrite { throw std::runtime_error("lost"); }, kKeepingFailed,
       [](KeepingFixture& f, const fs::path& folder) {
         ASSERT_NE(f.opened(), nullptr);
         EXPECT_FALSE(f.opened()->read);  // went with the task; the store stays open
         EXPECT_EQ(f.keep("a good password").error().text(), "the messages are not ready");
         f.close();
         EXPECT_FALSE(fs::exists(folder));
       }},
      {"not kept, the copy reads again",
       [](KeptWriteInput in) {
         return KeptWrite{KeptWrite::NotKept{core::IoError::other("disk"), std::move(in.index)}, std::move(in.copy_key),
                          std::move(in.backup_key)};
       },
       kNotKept,
       [](KeepingFixture& f, const fs::path&) {
         ASSERT_TRUE(f.opened() && f.opened()->read);
         EXPECT_FALSE(f.opened()->kept);
         EXPECT_FALSE(f.shared().kept_key.lock()->has_value());
       }},
      {"not kept, nothing reads",
       [](KeptWriteInput in) {
         return KeptWrite{KeptWrite::NotKept{core::IoError::other("disk"), std::nullopt}, std::move(in.copy_key),
                          std::move(in.backup_key)};
       },
       kNotKeptNorReopened,
       [](KeepingFixture& f, const fs::path& folder) {
         EXPECT_TRUE(f.state_is<CopyState::Idle>());
         EXPECT_FALSE(fs::exists(folder));
       }},
      // Stop pressed while the write runs: the folder is kept all the same, but its password is not
      // remembered and the copy is no longer open.
      {"closed while writing",
       [this](KeptWriteInput in) {
         KeptWrite written = write_kept_copy(std::move(in));
         CopyState taken;
         {
           auto slot = shared().reading.lock();
           ++slot->reading_id;
           taken = std::exchange(slot->state, CopyState{});
         }
         return written;
       },
       "",
       [](KeepingFixture& f, const fs::path& folder) {
         EXPECT_TRUE(kept::read_lock(folder).is<kept::LockState::Valid>());
         KeptCopy status = f.status();
         EXPECT_TRUE(status.kept);
         EXPECT_FALSE(status.unlocked);
         EXPECT_FALSE(status.open);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path folder = open_read("run-a");
    auto kept = step([write = c.write](std::shared_ptr<SessionShared> s) {
      return keep_open_copy(std::move(s), "a good password", false, write);
    });
    if (c.error.empty()) EXPECT_TRUE(kept) << kept.error().text();
    else EXPECT_EQ(kept.error().text(), c.error);
    c.after(*this, folder);
  }
}

// While a keep runs, the other kept-copy steps refuse and the report still answers.
TEST_F(KeepingFixture, StepsDuringAKeep) {
  const fs::path folder = open_read("run-a");
  std::promise<void> writing, go;
  auto write = [&writing, proceed = go.get_future().share()](KeptWriteInput in) {
    writing.set_value();
    proceed.wait();
    return write_kept_copy(std::move(in));
  };
  auto first = std::async(std::launch::async, [&] {
    return step([write](std::shared_ptr<SessionShared> s) { return keep_open_copy(std::move(s), "a good password", false, write); });
  });
  writing.get_future().wait();
  EXPECT_EQ(keep("another password").error().text(), "the messages are not ready");
  EXPECT_EQ(keep("", true).error().text(), "the messages are not ready");
  EXPECT_EQ(unkeep().error().text(), "the messages are not ready");
  EXPECT_EQ(open_kept_copy("a good password").error().text(), "something else is running");
  EXPECT_EQ(remove_kept_copy().error().text(), "something else is running");
  KeptCopy during = status();
  EXPECT_TRUE(during.open);
  EXPECT_FALSE(during.open_kept);
  EXPECT_EQ(during.reading_seconds, 93u);
  go.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(opened()->kept);
  EXPECT_TRUE(open_lock(folder, "a good password"));
}

// A keep killed after each of its steps leaves the old state or a whole kept copy; the next launch's
// recovery keeps the right copy alone: the new one once its lock is in place, else the older one.
TEST_F(KeepingFixture, KilledAfterEachStep) {
  const kept::KeepStep steps[] = {kept::KeepStep::Listed,        kept::KeepStep::Checked,       kept::KeepStep::Renamed,
                                  kept::KeepStep::IndexWritten,  kept::KeepStep::LockWritten,   kept::KeepStep::IndexCommitted,
                                  kept::KeepStep::LockCommitted, kept::KeepStep::Tidied,        kept::KeepStep::ReadBack,
                                  kept::KeepStep::OthersRemoved};
  for (kept::KeepStep stop : steps) {
    const int at = static_cast<int>(stop);
    SCOPED_TRACE(at);
    session->end();
    session.reset();
    fs::remove_all(work);
    fs::create_directories(work);
    start_session();
    // An older kept copy, then this run's reading, kept by a child process that dies on the way.
    open_read("run-old");
    ASSERT_TRUE(keep("old password"));
    close();
    const fs::path folder = open_read("run-new");
    ReadCopy copy = std::move(*opened()->read);
    opened()->read.reset();
    auto lock_key = derive_lock_key(core::SecureString("new password"), lock_settings(shared().config)).value();
    auto record = kept::write_kept_record(record_of(copy.facts), std::nullopt).value();
    // The crash: the Session goes without closing anything, and the next one sweeps first. It goes
    // before the fork, so that the child is this process's only thread: a lock another thread held
    // at the fork (the allocator's, say) would never be released in the child.
    session->end();
    session.reset();
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      (void)write_kept_copy(KeptWriteInput{work, std::make_shared<std::mutex>(), std::move(copy.index), std::move(copy.copy_key),
                                           std::nullopt, std::move(record), std::move(lock_key),
                                           [stop](kept::KeepStep s) {
                                             if (s == stop) ::raise(SIGKILL);
                                           }});
      ::_exit(0);
    }
    int ended = 0;
    ASSERT_EQ(::waitpid(child, &ended, 0), child);
    ASSERT_TRUE(WIFSIGNALED(ended));
    { ReadCopy dropped = std::move(copy); }
    start_session();
    auto recovered = step([](std::shared_ptr<SessionShared> s) { return sweep_leftovers(std::move(s)); });
    ASSERT_TRUE(recovered);
    EXPECT_FALSE(recovered->copy_left);
    const bool committed = at >= static_cast<int>(kept::KeepStep::LockCommitted);
    EXPECT_EQ(entries_of(work), std::vector<std::string>{committed ? "run-new" : "run-old"})
        << "a half-kept folder was left, a kept one swept, or an older one kept";
    KeptCopy report = status();
    EXPECT_TRUE(report.kept);
    EXPECT_TRUE(report.readable);
    auto opened_kept = open_kept_copy(committed ? "new password" : "old password");
    ASSERT_TRUE(opened_kept) << opened_kept.error().text();
    EXPECT_TRUE(*opened_kept);
    EXPECT_EQ(open_folder(), committed ? folder : work / "run-old");
  }
}

// The oracles: PyNaCl opens the lock with the password alone and reads the index under the key it
// gives; the record names the phone; Debian's argon2 stretches the key the lock was sealed under.
struct RealSettingsFixture : KeepingFixture {
  EngineConfig config() override {
    EngineConfig c = small_config(*sim, work);
    c.lock_memory_kib = 262144;
    c.lock_passes = 3;
    c.lock_lanes = 1;
    return c;
  }
};

TEST_F(RealSettingsFixture, OraclesOpenWhatAKeepWrote) {
  const std::string password = "caf\xC3\xA9 au lait";
  const fs::path folder = open_read("run-a", reading_facts(kKeptUdid, "HOST-7"));
  // The argon2 command takes the salt as a command-line text: a salt with a zero byte is drawn again.
  std::optional<kept::LockKey> lock_key;
  for (int tries = 0; tries < 6 && !lock_key; ++tries) {
    if (tries > 0) {
      ASSERT_TRUE(unkeep());
    }
    ASSERT_TRUE(keep(password));
    auto key = shared().kept_key.lock()->value().lock_key.copy();
    if (std::find(key.salt().begin(), key.salt().end(), 0) == key.salt().end()) lock_key.emplace(std::move(key));
  }
  ASSERT_TRUE(lock_key);
  EXPECT_EQ(lock_key->settings(), (kept::Argon2Settings{262144, 3, 1}));

  const std::string key_hex = kept_oracle("unlock " + core::hex_encode(core::as_bytes(std::string_view(password))) + " " +
                                          (folder / kept::kLockFileName).string());
  EXPECT_EQ(key_hex, core::hex_encode(opened()->read->copy_key.bytes()) + "\n");
  const std::string index = kept_oracle("index " + key_hex.substr(0, 64) + " " + (folder / "tarnik-kept.index").string());
  for (const auto& [path, file] : opened()->read->index.files)
    EXPECT_NE(index.find("\"" + file.entry.physical + "\""), std::string::npos) << index;
  const std::string record_hex = core::hex_encode(opened()->read->index.record->span());
  EXPECT_NE(index.find(record_hex), std::string::npos) << "the oracle's index holds another record";
  const std::string record = test_support::command_output(
      "/usr/bin/python3 -c 'import plistlib,sys; r=plistlib.loads(bytes.fromhex(sys.argv[1])); "
      "print(r[\"UDID\"], r[\"TrustMadeHostID\"], r[\"ReadingSeconds\"])' " + record_hex);
  EXPECT_EQ(record, std::string(kKeptUdid) + " HOST-7 93\n");

  // $'\xNN...' hands every byte of the salt to the command as it is.
  std::string salt = "$'";
  for (std::uint8_t byte : lock_key->salt()) salt += fmt::format("\\x{:02x}", byte);
  salt += "'";
  write_file(dir.path / "password", Bytes(password.begin(), password.end()));
  const std::string cli = test_support::command_output("bash -c \"argon2 " + salt +
                                                       " -id -v 13 -l 32 -r -t 3 -k 262144 -p 1 < " +
                                                       (dir.path / "password").string() + "\"");
  EXPECT_EQ(cli, core::hex_encode(lock_key->key()) + "\n");
}

}  // namespace
}  // namespace tarnik::session
