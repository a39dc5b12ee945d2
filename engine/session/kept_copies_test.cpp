// The kept copy from the page's side: the report, opening with wrong and right passwords, opening
// while other things are open or when Stop comes during the unlock, a lock of a newer version or
// none that can be read, removal while the kept copy or a read copy is open, and a work area that
// cannot be listed.
#include <gtest/gtest.h>

#include <future>

#include "engine/session/kept_fixture.hpp"

namespace tarnik::session {
namespace {

using namespace testing;
using test_support::Bytes;
using test_support::read_file;
using test_support::write_file;

struct KeptCopiesFixture : KeptSessionFixture {
  // A copy read as `udid`'s and kept with `password`, then closed: the kept copy a later run finds.
  fs::path kept_earlier(const std::string& name, const std::string& password) {
    const fs::path folder = open_read(name);
    EXPECT_TRUE(keep(password));
    close();
    return folder;
  }
  void connect(std::string udid) {
    device::DeviceFacts facts;
    facts.udid = std::move(udid);
    shared().watch.lock()->facts = std::move(facts);
  }
};

TEST_F(KeptCopiesFixture, NothingKeptNothingOpen) {
  EXPECT_EQ(status(), KeptCopy{});
  EXPECT_EQ(open_kept_copy("any password").error().text(), kNoKeptCopy);
  EXPECT_EQ(remove_kept_copy(), (Expected<bool, SessionError>(true)));
  EXPECT_TRUE(state_is<CopyState::Idle>());
}

TEST_F(KeptCopiesFixture, WrongPasswordsThenTheRightOne) {
  const fs::path folder = kept_earlier("run-a", "right password");
  KeptCopy before = status();
  EXPECT_TRUE(before.kept && before.readable && before.unlocked);
  ASSERT_TRUE(before.kept_on);
  EXPECT_EQ(before.kept_on->size(), 20u);
  EXPECT_EQ(before.kept_on->back(), 'Z');
  EXPECT_FALSE(before.open);
  const std::vector<std::string> on_disk = entries_of(folder);

  // Wrong any number of times: false, Idle again, the remembered key and the files as they were.
  for (const char* wrong : {"wrong password", "", "right passwor", "right password "}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(open_kept_copy(wrong), (Expected<bool, SessionError>(false)));
    EXPECT_TRUE(state_is<CopyState::Idle>());
    EXPECT_TRUE(shared().kept_key.lock()->has_value());
  }
  EXPECT_EQ(entries_of(folder), on_disk);

  ASSERT_EQ(open_kept_copy("right password"), (Expected<bool, SessionError>(true)));
  KeptCopy open = status();
  EXPECT_EQ(open, (KeptCopy{.kept = true,
                            .kept_on = before.kept_on,
                            .readable = true,
                            .unlocked = true,
                            .open = true,
                            .open_kept = true,
                            .open_earlier = true,
                            .read_at = "2026-09-21T14:13:20Z",
                            .read_started = "2025-01-01T00:00:00Z",
                            .reading_seconds = 93,
                            .iphone = std::nullopt}));
  ASSERT_NE(opened(), nullptr);
  EXPECT_EQ(opened()->facts.udid, kKeptUdid);
  EXPECT_EQ(opened()->facts.facts.locale, "en_GB");
  EXPECT_TRUE(opened()->store);

  // Open already: true at once, whatever the password.
  EXPECT_EQ(open_kept_copy("not even close"), (Expected<bool, SessionError>(true)));
  connect(kKeptUdid);
  EXPECT_EQ(status().iphone, "same");
  connect("00008030-SOMEONEELSE");
  EXPECT_EQ(status().iphone, "other");

  // A page reload forgets the password: no longer unlocked.
  forget_key();
  EXPECT_FALSE(status().unlocked);
  EXPECT_EQ(keep("", true).error().text(), "the copy is already kept");
  ASSERT_TRUE(unkeep());
  EXPECT_EQ(keep("", true).error().text(), kPasswordNotKnown);
}

TEST_F(KeptCopiesFixture, LocksThisVersionCannotOpen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock)> make;
  };
  const std::vector<Case> cases = {
      {"a newer version", [](const fs::path& lock) {
         Bytes bytes = read_file(lock);
         bytes[9] = 2;
         write_file(lock, bytes);
       }},
      {"damaged", [](const fs::path& lock) {
         Bytes bytes = read_file(lock);
         bytes[140] ^= 0x40;
         write_file(lock, bytes);
       }},
      {"a folder", [](const fs::path& lock) {
         fs::remove(lock);
         fs::create_directories(lock / "inside");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = kept_earlier("run-a", "right password");
    forget_key();
    c.make(folder / kept::kLockFileName);
    KeptCopy report = status();
    EXPECT_TRUE(report.kept);
    EXPECT_FALSE(report.readable);
    EXPECT_TRUE(report.kept_on);
    EXPECT_EQ(open_kept_copy("right password").error().text(), kKeptTooNew);
    EXPECT_TRUE(state_is<CopyState::Idle>());
    EXPECT_EQ(remove_kept_copy(), (Expected<bool, SessionError>(true)));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(status(), KeptCopy{});
  }
}

// Opening and removing beside the other things the slot may hold.
TEST_F(KeptCopiesFixture, OpeningAndRemovingBesideOtherCopies) {
  const fs::path kept_folder = kept_earlier("run-a", "right password");
  const fs::path read_folder = open_read("run-b");
  EXPECT_EQ(open_kept_copy("right password").error().text(), "something else is running");

  // Removal while a copy read in this run is open: that copy stays open; the kept one goes.
  EXPECT_EQ(remove_kept_copy(), (Expected<bool, SessionError>(true)));
  EXPECT_FALSE(fs::exists(kept_folder));
  EXPECT_TRUE(fs::exists(read_folder));
  EXPECT_EQ(open_folder(), read_folder);
  EXPECT_FALSE(shared().kept_key.lock()->has_value());
  KeptCopy report = status();
  EXPECT_FALSE(report.kept);
  EXPECT_TRUE(report.open);
  EXPECT_FALSE(report.open_kept);

  // Removal while the kept copy is open: closed, then removed.
  ASSERT_TRUE(keep("second password"));
  close();
  ASSERT_EQ(open_kept_copy("second password"), (Expected<bool, SessionError>(true)));
  const std::uint64_t id = shared().reading.lock()->reading_id;
  EXPECT_EQ(remove_kept_copy(), (Expected<bool, SessionError>(true)));
  EXPECT_GT(shared().reading.lock()->reading_id, id);
  EXPECT_EQ(status(), KeptCopy{});
  EXPECT_EQ(entries_of(work), std::vector<std::string>{});
}

// Stop while the password is being tried: nothing is opened, the kept copy is as it was.
TEST_F(KeptCopiesFixture, StopDuringTheUnlock) {
  const fs::path folder = kept_earlier("run-a", "right password");
  const std::vector<std::string> on_disk = entries_of(folder);
  for (const char* password : {"right password", "wrong password"}) {
    SCOPED_TRACE(password);
    std::promise<void> unlocking, stopped;
    UnlockKeptFn unlock = [&unlocking, after = stopped.get_future().share()](
                              const fs::path& run, core::SecureString typed, const std::atomic<bool>& cancel) {
      unlocking.set_value();
      after.wait();
      return backup::unlock_kept_copy(run, std::move(typed), cancel);
    };
    auto opening = std::async(std::launch::async, [&] {
      return step([&](std::shared_ptr<SessionShared> s) { return open_kept(std::move(s), password, unlock); });
    });
    unlocking.get_future().wait();
    EXPECT_TRUE(state_is<CopyState::OpeningKept>());
    EXPECT_EQ(remove_kept_copy().error().text(), "something else is running");
    EXPECT_EQ(open_kept_copy(password).error().text(), "something else is running");
    close();
    stopped.set_value();
    auto answer = opening.get();
    if (std::string_view(password) == "wrong password") EXPECT_EQ(answer, (Expected<bool, SessionError>(false)));
    else EXPECT_EQ(answer.error().text(), kKeptNotOpened);
    EXPECT_TRUE(state_is<CopyState::Idle>());
    EXPECT_EQ(entries_of(folder), on_disk);
  }
}

// A work area that cannot be listed: no kept copy is reported, opening and removing fail with
// their sentences.
TEST_F(KeptCopiesFixture, AWorkAreaThatCannotBeListed) {
  fs::remove_all(work);
  write_file(work, Bytes{'x'});
  EXPECT_EQ(status(), KeptCopy{});
  EXPECT_EQ(open_kept_copy("right password").error().text(), kKeptNotOpened);
  EXPECT_EQ(remove_kept_copy().error().text(), kKeptNotRemoved);
  EXPECT_TRUE(state_is<CopyState::Idle>());
  fs::remove(work);
}

}  // namespace
}  // namespace tarnik::session
