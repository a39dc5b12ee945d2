#include "engine/device/watch/device_facts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/core/plist/plist.hpp"
#include "engine/core/quoting.hpp"
#include "tests/support/stand_in_backend.hpp"
#include "tests/support/command.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/plist_values.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::device {
namespace {

using core::plist::Dictionary;
using core::plist::Value;
using link::LinkError;
using test_support::dictionary;
using test_support::run_task;

// Repeats the whole table by hand rather than looping over it, so a changed name or a dropped row
// in the code fails here. A new row needs a new case.
TEST(ModelName, NamesTheTableRowsExactlyAndNothingElse) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"iPhone12,1", "iPhone 11"},
      {"iPhone12,3", "iPhone 11 Pro"},
      {"iPhone12,5", "iPhone 11 Pro Max"},
      {"iPhone12,8", "iPhone SE (2nd generation)"},
      {"iPhone13,1", "iPhone 12 mini"},
      {"iPhone13,2", "iPhone 12"},
      {"iPhone13,3", "iPhone 12 Pro"},
      {"iPhone13,4", "iPhone 12 Pro Max"},
      {"iPhone14,4", "iPhone 13 mini"},
      {"iPhone14,5", "iPhone 13"},
      {"iPhone14,2", "iPhone 13 Pro"},
      {"iPhone14,3", "iPhone 13 Pro Max"},
      {"iPhone14,6", "iPhone SE (3rd generation)"},
      {"iPhone14,7", "iPhone 14"},
      {"iPhone14,8", "iPhone 14 Plus"},
      {"iPhone15,2", "iPhone 14 Pro"},
      {"iPhone15,3", "iPhone 14 Pro Max"},
      {"iPhone15,4", "iPhone 15"},
      {"iPhone15,5", "iPhone 15 Plus"},
      {"iPhone16,1", "iPhone 15 Pro"},
      {"iPhone16,2", "iPhone 15 Pro Max"},
      {"iPhone17,1", "iPhone 16 Pro"},
      {"iPhone17,2", "iPhone 16 Pro Max"},
      {"iPhone17,3", "iPhone 16"},
      {"iPhone17,4", "iPhone 16 Plus"},
      {"iPhone17,5", "iPhone 16e"},
      {"iPhone14,5 ", std::nullopt},  // 11 characters
      {"iphone14,5", std::nullopt},
      {"IPHONE14,5", std::nullopt},
      {"iPhone99,9", std::nullopt},  // 10 characters, no row
      {"iPhone14,", std::nullopt},
      {"iPhone14,50", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [product_type, name] : cases) EXPECT_EQ(model_name(product_type), name) << product_type;
}

// Covers how the two available counts and the two capacities combine, including values that must
// be ignored: reals, strings, negatives and amounts above the capacity.
TEST(PhoneFacts, UsedBytesAndCapacityFromTheDiskUsageDomain) {
  struct Case {
    const char* name;
    // None stands for a phone that gave no disk usage domain at all, which differs from a
    // dictionary lacking some keys.
    std::optional<Dictionary> disk_usage;
    std::optional<std::uint64_t> used;
    std::optional<std::string_view> label;
    std::optional<std::uint64_t> capacity;
  };
  // Used with 0 available, it shows that the full unsigned range passes through: the bytes in use
  // equal the capacity, with no loss to a signed type.
  const std::uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {"the larger", dictionary({{"TotalDataCapacity", 100}, {"AmountDataAvailable", 30}, {"TotalDataAvailable", 40}}),
       70, kUsedFromAmountAvailable, 100},
      {"the larger, second", dictionary({{"TotalDataCapacity", 100}, {"AmountDataAvailable", 45}, {"TotalDataAvailable", 40}}),
       60, kUsedFromTotalAvailable, 100},
      {"a tie keeps the later", dictionary({{"TotalDataCapacity", 100}, {"AmountDataAvailable", 40}, {"TotalDataAvailable", 40}}),
       60, kUsedFromTotalAvailable, 100},
      {"available above capacity", dictionary({{"TotalDataCapacity", 100}, {"AmountDataAvailable", 120}}), std::nullopt,
       std::nullopt, 100},
      {"one above, one not", dictionary({{"TotalDataCapacity", 100}, {"AmountDataAvailable", 120}, {"TotalDataAvailable", 100}}),
       0, kUsedFromTotalAvailable, 100},
      {"disk capacity wins", dictionary({{"TotalDataCapacity", 100}, {"AmountDataAvailable", 120}, {"TotalDiskCapacity", 128}}),
       std::nullopt, std::nullopt, 128},
      {"capacity a real", dictionary({{"TotalDataCapacity", 100.0}, {"AmountDataAvailable", 30}, {"TotalDiskCapacity", 128}}),
       std::nullopt, std::nullopt, 128},
      {"capacity negative", dictionary({{"TotalDataCapacity", -100}, {"AmountDataAvailable", 30}}), std::nullopt,
       std::nullopt, std::nullopt},
      {"available negative", dictionary({{"TotalDataCapacity", 100}, {"AmountDataAvailable", -30}}), std::nullopt,
       std::nullopt, 100},
      {"available a string", dictionary({{"TotalDataCapacity", 100}, {"TotalDataAvailable", "40"}}), std::nullopt,
       std::nullopt, 100},
      {"no capacity", dictionary({{"AmountDataAvailable", 30}, {"TotalDiskCapacity", 128}}), std::nullopt, std::nullopt, 128},
      {"the largest integers", dictionary({{"TotalDataCapacity", max}, {"AmountDataAvailable", 0}}), max,
       kUsedFromAmountAvailable, max},
      {"no domain", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawFacts raw;
    raw.disk_usage = c.disk_usage;
    // The factory values, 90 and 91, match no expected result, so a capacity or usage wrongly
    // taken from this domain would show. The last case has no other domain and still expects none.
    raw.disk_usage_factory = dictionary({{"TotalDataCapacity", 90}, {"TotalDiskCapacity", 91}});
    PhoneFacts facts = phone_facts_of(raw);
    EXPECT_EQ(facts.used_bytes, c.used);
    EXPECT_EQ(facts.used_label, c.label);
    EXPECT_EQ(facts.capacity_bytes, c.capacity);
    // The last entry proves that the factory domain is listed after the main one and in its own
    // key order. This holds for every case, even the one without a main domain.
    EXPECT_EQ(facts.storage.back(), (StorageEntry{"com.apple.disk_usage.factory.TotalDiskCapacity", "91"}));
  }
}

// Starts from RawFacts without disk usage, then changes one field at a time and converts again, so
// each check depends on the field just set.
TEST(PhoneFacts, TheOtherFieldsAndTheBackupPassword) {
  RawFacts raw;
  raw.product_type = "iPhone17,5";
  raw.product_version = "18.1";
  raw.device_name = "Ada's phone";
  raw.time_zone = "Europe/London";
  raw.locale = "en_GB";
  PhoneFacts facts = phone_facts_of(raw);
  EXPECT_EQ(facts.product_type, "iPhone17,5");
  EXPECT_EQ(facts.model_name, "iPhone 16e");
  EXPECT_EQ(facts.product_version, "18.1");
  EXPECT_EQ(facts.device_name, "Ada's phone");
  EXPECT_EQ(facts.time_zone, "Europe/London");
  EXPECT_EQ(facts.locale, "en_GB");
  // Neither domain was set, so nothing may be listed.
  EXPECT_TRUE(facts.storage.empty());

  // The third row is a phone that reports no value, which counts as no password. Only the fourth,
  // with a failure text, gives unknown.
  const std::pair<WillEncrypt, std::uint8_t> passwords[] = {
      {{true, std::nullopt}, kBackupPassword},
      {{false, std::nullopt}, kNoBackupPassword},
      {{std::nullopt, std::nullopt}, kNoBackupPassword},
      {{std::nullopt, "this request was prohibited"}, kBackupPasswordUnknown},
  };
  for (const auto& [will_encrypt, expected] : passwords) {
    raw.will_encrypt = will_encrypt;
    EXPECT_EQ(phone_facts_of(raw).has_backup_password, expected);
  }
  // A product type with no row leaves the model name empty and is not an error.
  raw.product_type = "iPad14,5";
  EXPECT_FALSE(phone_facts_of(raw).model_name);
}

// Every value of a domain written by plistlib, read back by our reader, flattened, and set beside
// Python's own flattening: reals as its repr, dates as plistlib writes them in XML.
TEST(StorageList, FlattensEveryValueAsPythonReadsIt) {
  test_support::TempDir dir;
  const auto file = dir.path / "domain.plist";
  // The script has to run first: it writes the property list to the given path, which is read back
  // below, and prints one JSON array per value with its path, kind and text.
  std::istringstream oracle(test_support::command_output(
      "/usr/bin/python3 " + test_support::source_file("engine/device/watch/storage_oracle.py") + " '" + file.string() + "'"));
  auto domain = core::plist::read(test_support::read_file(file));
  ASSERT_TRUE(domain) << domain.error().text();
  std::vector<StorageEntry> list;
  render_plist_value("com.apple.disk_usage", *domain, list);

  std::vector<StorageEntry> expected;
  for (std::string line; std::getline(oracle, line);) {
    auto row = nlohmann::json::parse(line);
    std::string path = row[0], kind = row[1], text = row[2];
    // The script prints strings bare and data as a byte count, so both are put into the form of
    // render_plist_value here. A count of 3 becomes "<3 bytes of data>". Other kinds are compared
    // as printed.
    if (kind == "string") text = core::quoted_text(text);
    if (kind == "data") text = "<" + text + " bytes of data>";
    expected.emplace_back(path, text);
  }
  // Guards against a script that printed little or nothing, where two short lists could agree
  // without proving much.
  ASSERT_GT(expected.size(), 30u);
  EXPECT_EQ(list, expected);

  // With an empty prefix the path starts at the key, giving "a[0]" and not ".a[0]". The tab comes
  // out as a backslash and a t because strings are quoted.
  std::vector<StorageEntry> under_nothing;
  render_plist_value("", Value(dictionary({{"a", Value(core::plist::Array{Value("x\ty")})}})), under_nothing);
  EXPECT_EQ(under_nothing, (std::vector<StorageEntry>{{"a[0]", R"("x\ty")"}}));
}

TEST(FactsRead, TheSessionRefusalsThatAskForPairingAgain) {
  // The near misses matter as much as the hits: the lower-case spelling stays an ordinary error,
  // and so does the text InvalidHostID when it comes in an unexpected response instead of an
  // unknown error.
  const std::pair<LinkError, DeviceError> cases[] = {
      {LinkError::InvalidHostID{}, DeviceError::pair_record_refused()},
      {LinkError::UnknownDeviceError{"InvalidHostID"}, DeviceError::pair_record_refused()},
      {LinkError::UnknownDeviceError{"PairingProhibited (the phone says no)"}, DeviceError::pair_record_refused()},
      {LinkError::UnknownDeviceError{"pairingprohibited"}, DeviceError::other("unknown error `pairingprohibited` returned from device")},
      {LinkError::SessionInactive{}, DeviceError::other("no SSL session is active")},
      {LinkError::unexpected_response("InvalidHostID"), DeviceError::other("unexpected response from device: InvalidHostID")},
      {LinkError::Socket{core::IoError::unexpected_eof("cut")}, DeviceError::other("device socket io failed")},
  };
  for (const auto& [link_error, facts_error] : cases) EXPECT_EQ(facts_error_of(link_error), facts_error) << link_error.text();
}

// Runs the whole task once with success, copies the result, and runs it again with a failing
// backend.
TEST(DeviceFacts, CopiesItsRecordAndSharesItsBackend) {
  auto backend = std::make_shared<test::StandInBackend>();
  backend->facts = RawFacts{.product_type = "iPhone12,8"};
  link::PairingFile pairing;
  pairing.host_id = "HOST";
  pairing.escrow_bag = std::vector<std::uint8_t>{1, 2};
  auto facts = run_task(read_facts_task(backend, {"UDID-C", 4}, std::move(pairing), false, true));
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->phone.model_name, "iPhone SE (2nd generation)");
  EXPECT_EQ(facts->udid, "UDID-C");
  EXPECT_FALSE(facts->trusted_before);
  EXPECT_TRUE(facts->record_stored);

  DeviceFacts copy = *facts;
  EXPECT_TRUE(copy.pairing == facts->pairing);
  // Equal contents alone would not tell a copy from a shared buffer, so the addresses are
  // compared: each record must own its escrow bag.
  EXPECT_NE(copy.pairing.escrow_bag->data(), facts->pairing.escrow_bag->data());
  EXPECT_EQ(copy.backend, facts->backend);
  EXPECT_EQ(copy.phone, facts->phone);
  // The three owners are the local variable, the facts and the copy. A fourth would mean that the
  // finished task still held the backend.
  EXPECT_EQ(backend.use_count(), 3);

  // The backend's own error must come out of the task unchanged, as the watcher chooses between
  // pairing again and retrying by its kind.
  backend->facts = unexpected(DeviceError::pair_record_refused());
  EXPECT_EQ(test_support::error_of(run_task(read_facts_task(backend, {"UDID-C", 4}, link::PairingFile{}, true, true))),
            DeviceError::pair_record_refused());
}

}  // namespace
}  // namespace tarnik::device
