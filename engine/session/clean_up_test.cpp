// The clean-up plan and the clean-up with the simulated phone: undoing a trust accepted, refused or
// never answered, the phone unplugged, a trust that existed before this run; the installer search;
// the made files (each read through before it goes), the copy (kept or not) and the saved theme.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "engine/core/hash.hpp"
#include "engine/device/watch/device_backend.hpp"
#include "engine/session/device_status.hpp"
#include "engine/session/kept_fixture.hpp"
#include "tests/support/faulty_files.hpp"

namespace tarnik::session {
namespace {

using namespace testing;
using test_support::Bytes;
using test_support::write_file;

constexpr char kPhone[] = "00008030-CLEANUP00001";

// The keys the page's channel received, in order.
struct Items {
  std::mutex mutex;
  std::vector<std::string> sent;
  ItemSender sender() {
    return [this](std::string key) {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(key));
    };
  }
};

using Keys = std::vector<std::string>;

struct CleanUpFixture : KeptSessionFixture {
  std::uint32_t phone = 0;
  fs::path downloads = dir.path / "Downloads";
  fs::path theme = dir.path / "theme";
  // Short enough for the phone that never answers, long enough for one that does on a loaded machine.
  CleanUpLimits quick{.listing = 2s, .unpair = 2s, .delete_record = 2s};

  EngineConfig config() override {
    EngineConfig c = KeptSessionFixture::config();
    c.theme_file = theme;
    return c;
  }
  void SetUp() override {
    fs::create_directories(downloads);
    KeptSessionFixture::SetUp();
  }

  // The phone on the cable, trusted with `host`, as the watcher reports it connected.
  void connect(const std::string& host, bool trusted_before, std::function<void(phone_sim::PhoneSpec&)> change = {}) {
    if (phone == 0) phone = sim->attach(phone_sim::phone_spec(kPhone));
    sim->with_phone(phone, [&](phone_sim::PhoneSpec& spec) {
      spec = phone_sim::phone_spec(kPhone);
      if (change) change(spec);
    });
    if (!sim->pair_record(kPhone)) sim->trust_new_host(phone, host);
    device::DeviceFacts facts;
    facts.udid = kPhone;
    facts.device = device::ListedDevice{kPhone, phone};
    facts.pairing.host_id = host;
    facts.trusted_before = trusted_before;
    facts.backend = std::make_shared<device::UsbmuxBackend>(
        link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::TcpSocket{*shared().config.usbmuxd_address}});
    auto watch = shared().watch.lock();
    watch->last_facts = device::clone_device_facts(facts);
    watch->facts = std::move(facts);
  }
  // The phone leaves the cable; the watcher keeps it as the last connected one.
  void unplug() {
    sim->detach(phone);
    shared().watch.lock()->facts.reset();
  }
  std::size_t unpairs_asked() {
    std::size_t count = 0;
    for (const auto& request : sim->log(phone).lockdown_requests)
      if (const auto* kind = request.find("Request"); kind && kind->string() && *kind->string() == "Unpair") ++count;
    return count;
  }

  CleanUpPlan plan() {
    return step([limits = quick](std::shared_ptr<SessionShared> s) { return plan_clean_up(std::move(s), limits); }).value();
  }
  // The keys left, and those sent on the channel.
  std::pair<Keys, Keys> clean(CleanUpRequest request) {
    Items items;
    auto left = step([&, limits = quick](std::shared_ptr<SessionShared> s) {
      return clean_up_step(std::move(s), request, items.sender(), limits);
    });
    return {left.value(), items.sent};
  }
};

TEST_F(CleanUpFixture, UndoingTheTrust) {
  struct Case {
    const char* name;
    bool trusted_before;
    std::function<void(phone_sim::PhoneSpec&)> phone;
    std::function<void(CleanUpFixture&)> before;  // after the phone is connected
    CleanUpPlan plan;                              // its trust fields
    bool undone;                                   // "untrust" sent, else left
    bool asked;                                    // the phone was asked to unpair
  };
  const CleanUpPlan made{.created_today = true, .made_by_app = true, .connected = true};
  const std::vector<Case> cases = {
      {"made in this run, accepted", false, {}, {}, made, true, true},
      {"made in this run, refused", false, [](phone_sim::PhoneSpec& p) { p.unpair_error = "UserDeniedPairing"; }, {}, made, false, true},
      {"made in this run, never answered", false, [](phone_sim::PhoneSpec& p) { p.silent_from = "Unpair"; }, {}, made, false, true},
      {"made when an earlier kept copy was read, still that record", true, {},
       [](CleanUpFixture& f) {
         f.open_read("run-a", reading_facts(kPhone, "HOST-1"));
       },
       {.created_today = false, .made_by_app = true, .connected = true}, true, true},
      {"made earlier, the phone holds another record now", true, {},
       [](CleanUpFixture& f) {
         f.open_read("run-a", reading_facts(kPhone, "HOST-OLDER"));
       },
       {}, false, false},
      // Last: the phone leaves the cable.
      {"made in this run, then unplugged", false, {}, [](CleanUpFixture& f) { f.unplug(); },
       {.created_today = true, .made_by_app = true, .connected = false}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    connect("HOST-1", c.trusted_before, c.phone);
    if (c.before) c.before(*this);
    CleanUpPlan planned = plan();
    EXPECT_EQ(planned.created_today, c.plan.created_today);
    EXPECT_EQ(planned.made_by_app, c.plan.made_by_app);
    EXPECT_EQ(planned.connected, c.plan.connected);

    const std::size_t unpairs = unpairs_asked();
    auto [left, sent] = clean({.untrust = true});
    const bool left_untrust = std::find(left.begin(), left.end(), "untrust") != left.end();
    const bool sent_untrust = std::find(sent.begin(), sent.end(), "untrust") != sent.end();
    EXPECT_EQ(sent_untrust, c.undone);
    EXPECT_EQ(left_untrust, c.plan.made_by_app && !c.undone) << "a trust not made here is neither sent nor left";
    EXPECT_EQ(unpairs_asked() - unpairs, c.asked ? 1u : 0u);
    EXPECT_EQ(sim->pair_record(kPhone).has_value(), !c.undone) << "the record goes only with the trust";
    EXPECT_TRUE(state_is<CopyState::Idle>());
    auto watch = shared().watch.lock();
    watch->facts.reset();
    watch->last_facts.reset();
  }
}

// What this run did not make is never touched: no phone seen, or a trust that was there before.
TEST_F(CleanUpFixture, ATrustThatExistedBefore) {
  EXPECT_EQ(plan(), CleanUpPlan{});
  connect("HOST-THEIRS", true);
  CleanUpPlan planned = plan();
  EXPECT_FALSE(planned.created_today || planned.made_by_app || planned.connected);
  auto [left, sent] = clean({.untrust = true});
  EXPECT_EQ(left, Keys{});
  EXPECT_EQ(sent, Keys{"copy"});
  EXPECT_EQ(unpairs_asked(), 0u);
  EXPECT_TRUE(sim->pair_record(kPhone));
}

// Connect and Clean up judge the trust by one fact: the state the watcher publishes says the trust is
// this program's exactly when the plan offers to undo it. In a later run than the one whose reading
// made the trust and kept the copy (so the phone trusted this computer when the run began): before
// the copy is opened, once it is, once its copy is closed to read the phone again, and once the page
// loads again.
TEST_F(CleanUpFixture, TheDeviceStateAndThePlanAgreeOnWhoMadeTheTrust) {
  phone = sim->attach(phone_sim::phone_spec(kPhone));
  sim->trust_new_host(phone, "HOST-1");
  open_read("run-earlier", reading_facts(kPhone, "HOST-1"));
  ASSERT_TRUE(keep("a good password"));
  close();
  session.reset();
  start_session();

  auto shown = [this](bool made) {
    auto snapshot = [](std::shared_ptr<SessionShared> s) { return device_snapshot(std::move(s)); };
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      device::DeviceState state = step(snapshot).value();
      if (state.state == device::DeviceStateKind::Connected && state.trust_made_by_app == made) {
        EXPECT_EQ(state.trusted_before, true);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  struct Case {
    const char* name;
    std::function<void(CleanUpFixture&)> then;
    bool made;
  };
  const std::vector<Case> cases = {
      {"a later run, the kept copy not opened", {}, false},
      {"the kept copy opened", [](CleanUpFixture& f) { ASSERT_EQ(f.open_kept_copy("a good password"), true); }, true},
      {"its copy closed to read the phone again", [](CleanUpFixture& f) { f.close(); }, true},
      {"the page loaded again", [](CleanUpFixture& f) { f.forget_key(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.then) c.then(*this);
    EXPECT_TRUE(shown(c.made));
    EXPECT_EQ(plan().made_by_app, c.made);
  }
}

TEST_F(CleanUpFixture, TheInstallerSearch) {
  using device::InstallerKind;
  struct Entry {
    std::string name;
    enum { File, Folder, Link } kind = File;
    int age_seconds = 100;  // how long before now it was last changed
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    InstallerKind kind;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"capitals, reported as spelt", {{"Tarnik Import 1.0.7.DMG"}}, InstallerKind::Dmg, "Tarnik Import 1.0.7.DMG"},
      {"each beginning", {{"tarnik_import.dmg"}}, InstallerKind::Dmg, "tarnik_import.dmg"},
      {"the dash", {{"tarnik-import(2).dmg"}}, InstallerKind::Dmg, "tarnik-import(2).dmg"},
      {"thirteen bytes, another beginning", {{"tarnikimp.dmg"}}, InstallerKind::Dmg, {}},
      {"another beginning", {{"my tarnik import.dmg"}, {"tarnikimport.dmg"}}, InstallerKind::Dmg, {}},
      {"a folder", {{"tarnik import.dmg", Entry::Folder}}, InstallerKind::Dmg, {}},
      {"a link to a file", {{"tarnik import.dmg", Entry::Link}}, InstallerKind::Dmg, {}},
      {"the newer of two", {{"tarnik import 1.dmg", Entry::File, 50}, {"tarnik import 2.dmg", Entry::File, 500}},
       InstallerKind::Dmg, "tarnik import 1.dmg"},
      {"windows names", {{"tarnik import.dmg", Entry::File, 1}, {"Tarnik Import.MSI", Entry::File, 90}},
       InstallerKind::Windows, "Tarnik Import.MSI"},
      {"windows, an exe", {{"tarnik-import-setup.exe"}}, InstallerKind::Windows, "tarnik-import-setup.exe"},
      {"no search", {{"tarnik import.dmg"}}, InstallerKind::None, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path / "search";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    for (const Entry& e : c.entries) {
      const fs::path path = folder / e.name;
      if (e.kind == Entry::Folder) {
        fs::create_directories(path);
      } else if (e.kind == Entry::Link) {
        write_file(dir.path / "target", Bytes(10, 1));
        fs::create_symlink(dir.path / "target", path);
        continue;
      } else {
        write_file(path, Bytes(1234, 7));
      }
      fs::last_write_time(path, now - std::chrono::seconds(e.age_seconds));
    }
    auto found = find_installer(folder, c.kind);
    EXPECT_EQ(found ? std::optional<std::string>(found->path.filename().string()) : std::nullopt, c.found);
    if (found) {
      EXPECT_EQ(found->bytes, 1234u);
    }
  }

  // Equal times: the one listed first stays.
  const fs::path folder = dir.path / "equal";
  fs::create_directories(folder);
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"tarnik import a.dmg", "tarnik import b.dmg"}) {
    write_file(folder / name, Bytes(3, 1));
    fs::last_write_time(folder / name, when);
  }
  const fs::path first = fs::directory_iterator(folder)->path();
  EXPECT_EQ(find_installer(folder, InstallerKind::Dmg).value().path, first);
}

// An export's three files, written as made, listed as this run's.
std::vector<fs::path> made_export(SessionShared& shared, const fs::path& downloads, const std::string& base) {
  MadeExport e{downloads / (base + ".txt"), downloads / (base + ".pdf"), downloads / (base + ".json"), base};
  std::vector<fs::path> made;
  for (const fs::path* p : {&e.text, &e.pdf, &e.manifest}) {
    write_file(*p, Bytes(100, 1));
    e.identities[made.size()] = core::platform::file_identity(*p).value();
    e.sha256s[made.size()] = core::sha256_hex(Bytes(100, 1)).value();
    made.push_back(*p);
  }
  shared.exports.lock()->push_back(e);
  return made;
}

TEST_F(CleanUpFixture, FilesCopyInstallerAndTheme) {
  // Three exports: the user deleted one file of Bob's already, and put a file of their own under
  // the name of one of Cy's, which is theirs now: neither counted nor removed.
  std::vector<fs::path> made;
  for (const char* base : {"Ann", "Bob"})
    for (const fs::path& p : made_export(shared(), downloads, base)) made.push_back(p);
  const std::vector<fs::path> cy = made_export(shared(), downloads, "Cy");
  made.insert(made.end(), cy.begin() + 1, cy.end());
  fs::remove(cy[0]);
  write_file(cy[0], Bytes(100, 1));
  fs::remove(made[4]);
  write_file(downloads / "Tarnik Import 1.0.7.dmg", Bytes(4321, 9));
  write_file(theme, Bytes{'d', 'a', 'r', 'k'});
  open_read("run-a");
  ASSERT_TRUE(keep("a good password"));
  open_read("run-b");
  const std::uint64_t work_bytes = folder_size(work);

  CleanUpPlan planned = plan();
  EXPECT_EQ(planned, (CleanUpPlan{.files_count = 7,
                                  .files_bytes = 700,
                                  .copy_bytes = work_bytes,
                                  .installer = CleanUpInstaller{"Tarnik Import 1.0.7.dmg", 4321},
                                  .theme = true}));
  EXPECT_GT(work_bytes, 0u);

  // Without removeCopy the kept copy stays: "copy" is neither sent nor left.
  auto [left, sent] = clean({.files = true, .installer = true, .theme = true});
  EXPECT_EQ(left, Keys{});
  EXPECT_EQ(sent, (Keys{"files", "installer", "theme"}));
  for (const fs::path& p : made) EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(fs::exists(cy[0]));
  EXPECT_FALSE(fs::exists(downloads / "Tarnik Import 1.0.7.dmg"));
  EXPECT_FALSE(fs::exists(theme));
  EXPECT_EQ(entries_of(work), Keys{"run-a"});
  EXPECT_FALSE(shared().kept_key.lock()->has_value());
  EXPECT_TRUE(state_is<CopyState::Idle>());

  // Asked again: nothing was there, so nothing is sent or left (the files and the copy answer again).
  std::tie(left, sent) = clean({.files = true, .installer = true, .theme = true});
  EXPECT_EQ(left, Keys{});
  EXPECT_EQ(sent, Keys{"files"});
  EXPECT_FALSE(plan().theme);

  // With removeCopy the kept copy goes and "copy" is sent once no run folder is left.
  std::tie(left, sent) = clean({.remove_copy = true});
  EXPECT_EQ(left, Keys{});
  EXPECT_EQ(sent, Keys{"copy"});
  EXPECT_EQ(entries_of(work), Keys{});

  // Nothing asked: the copy is still handled.
  std::tie(left, sent) = clean({});
  EXPECT_EQ(sent, Keys{"copy"});
}

TEST_F(CleanUpFixture, WhatCannotBeRemovedIsLeft) {
  // A made file that cannot be removed, a theme that is a folder, a work area that cannot be listed.
  (void)made_export(shared(), downloads, "Ann");
  core::platform::testing::FaultyFiles files;
  files.remove_fault = {EBUSY, 1};
  shared().files = &files;
  fs::create_directories(theme);
  fs::remove_all(work);
  write_file(work, Bytes{1});
  auto [left, sent] = clean({.files = true, .installer = true, .theme = true});
  EXPECT_EQ(left, (Keys{"files", "copy", "theme"}));
  EXPECT_EQ(sent, Keys{});
  EXPECT_EQ(shared().exports.lock()->size(), 1u);
  EXPECT_TRUE(fs::exists(downloads / "Ann.txt"));
  shared().files = &core::platform::system_file_system();
  fs::remove(work);
}

// The plan counts by size and time; the clean-up reads each file through before it goes. One the
// user rewrote in place, its size and time kept, is theirs and stays; one that cannot be read is
// left, and "files" with it.
TEST_F(CleanUpFixture, TheCleanUpRemovesOnlyWhatStillReadsAsMade) {
  const std::vector<fs::path> ann = made_export(shared(), downloads, "Ann");
  const auto when = fs::last_write_time(ann[0]);
  {
    std::fstream rewrite(ann[0], std::ios::in | std::ios::out | std::ios::binary);
    rewrite.write("mine", 4);
  }
  fs::last_write_time(ann[0], when);
  EXPECT_EQ(plan().files_count, 3u);
  auto [left, sent] = clean({.files = true});
  EXPECT_EQ(left, Keys{});
  EXPECT_EQ(sent, (Keys{"files", "copy"}));
  EXPECT_EQ(entries_of(downloads), Keys{"Ann.txt"});
  fs::remove(ann[0]);

  (void)made_export(shared(), downloads, "Bob");
  core::platform::testing::FaultyFiles files;
  files.open_fault = {EIO, 2};  // the PDF
  shared().files = &files;
  std::tie(left, sent) = clean({.files = true});
  EXPECT_EQ(left, Keys{"files"});
  EXPECT_EQ(entries_of(downloads), Keys{"Bob.pdf"});
  shared().files = &core::platform::system_file_system();
}

}  // namespace
}  // namespace tarnik::session
