// The device backend against the simulated phone (a usbmuxd daemon with phones behind it), and
// against an address where nothing listens.
#include "engine/device/watch/device_backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/core/async/time.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/device-link/device_link.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/device/reading/env_hooks.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/plist_values.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::device {
namespace {

using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;
using link::LinkError;
using link::PairingFile;
using phone_sim::PhoneSim;
using phone_sim::PhoneSpec;
using test_support::dictionary;
using test_support::error_of;
using test_support::run_task;

// The order of the members matters. They are initialized as declared, whatever the constructor's
// initializer list suggests: dir, then sim with its socket inside dir, then backend, which reads
// sim->socket_path(). Destruction runs backwards, so the simulated phone ends before its directory
// goes.
struct Sim {
  Sim() : backend(std::make_shared<UsbmuxBackend>(
              link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::UnixSocket{sim->socket_path().string()}})) {}

  // The record of a host the phone trusted earlier.
  PairingFile trusted(std::uint32_t device_id, const std::string& host_id) {
    // The phone itself trusts the host and gives back the record, which is parsed here into the
    // form the backend takes. A failure is thrown because it means broken setup, and gtest reports
    // the exception as a failed test.
    auto record = link::pairing_file_from_bytes(sim->trust_new_host(device_id, host_id).xml);
    if (!record) throw std::runtime_error(record.error().text());
    return std::move(*record);
  }

  test_support::TempDir dir;
  std::unique_ptr<PhoneSim> sim = PhoneSim::on_unix_socket(dir.path / "usbmuxd");
  std::shared_ptr<UsbmuxBackend> backend;
};

// A lockdown answer as the phone frames it.
phone_sim::Bytes lockdown_answer(const Dictionary& answer) {
  std::string xml = *core::plist::write_xml(Value(answer));
  const auto n = static_cast<std::uint32_t>(xml.size());
  phone_sim::Bytes frame(4 + xml.size());
  // The prefix is the length of the XML alone, in four bytes with the highest first. For 300 bytes
  // of XML the shifts by 24, 16, 8 and 0 give 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(xml.begin(), xml.end(), frame.begin() + 4);
  return frame;
}

// A lockdown refusal: it names the request and the error and carries no value. It still has to be
// framed by lockdown_answer before the phone can send it.
Dictionary error_answer(const char* request, const char* error) {
  Dictionary answer;
  answer.set("Request", Value(request));
  answer.set("Error", Value(error));
  return answer;
}

// The steps build on one simulated daemon. The network phone is attached first and alone, so the
// first listing has something to drop, and the second shows that it stays dropped beside a USB
// phone.
TEST(UsbmuxBackend, ListsOnlyUsbPhonesAndReadsSavesAndDeletesRecordsAndTheBuid) {
  Sim s;
  std::uint32_t network = s.sim->attach(phone_sim::phone_spec("UDID-NET", true));
  auto listed = run_task(s.backend->list_devices());
  ASSERT_TRUE(listed) << listed.error().debug_form();
  EXPECT_TRUE(listed->empty());  // a phone on the network alone is no phone on the cable
  std::uint32_t usb = s.sim->attach(phone_sim::phone_spec("UDID-USB"));
  listed = run_task(s.backend->list_devices());
  ASSERT_TRUE(listed) << listed.error().debug_form();
  EXPECT_EQ(*listed, (std::vector<ListedDevice>{{"UDID-USB", usb}}));
  // With different ids, the comparison above cannot have been met by the network phone's id.
  EXPECT_NE(network, usb);

  s.sim->set_buid("B-U-I-D");
  EXPECT_EQ(run_task(s.backend->read_buid()), "B-U-I-D");

  // Saved under the UDID given, not the record's own.
  PairingFile record = s.trusted(usb, "HOST-1");
  // Makes the record's own UDID differ from the key it is saved under. Were the record's used as
  // the key, the next two expectations would both fail. The comparison after reading back also
  // shows that saving leaves this field as it was.
  record.udid = "UDID-IN-RECORD";
  ASSERT_TRUE(run_task(s.backend->save_pair_record("UDID-SAVED", record)));
  EXPECT_TRUE(s.sim->pair_record("UDID-SAVED"));
  EXPECT_FALSE(s.sim->pair_record("UDID-IN-RECORD"));
  auto read_back = run_task(s.backend->read_pair_record("UDID-SAVED"));
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_TRUE(**read_back == record);
  ASSERT_TRUE(run_task(s.backend->delete_pair_record("UDID-SAVED")));
  read_back = run_task(s.backend->read_pair_record("UDID-SAVED"));
  ASSERT_TRUE(read_back);
  EXPECT_FALSE(*read_back);

  // No record, and one that does not read as a record: none rather than an error.
  s.sim->set_pair_record("UDID-GARBLED", {'n', 'o', 't'});
  for (const char* udid : {"UDID-NEVER-SEEN", "UDID-GARBLED"}) {
    auto none = run_task(s.backend->read_pair_record(udid));
    ASSERT_TRUE(none) << none.error().debug_form();
    EXPECT_FALSE(*none) << udid;
  }
  // Deleting is stricter than reading: for the same unknown UDID, a read gives none and a delete
  // gives an error with the link's text.
  EXPECT_EQ(error_of(run_task(s.backend->delete_pair_record("UDID-NEVER-SEEN"))),
            DeviceError::other("unexpected response from device: DeletePairRecord did not return success"));

  // An answer that does not read: Other, once the socket is open.
  s.sim->set_usbmuxd_raw_answer("ListDevices", {16, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  // The channel had opened when the bad answer came, so the failure passes through device_error_of
  // and cannot be ServiceMissing.
  DeviceError unreadable = error_of(run_task(s.backend->list_devices()));
  EXPECT_EQ(unreadable.kind(), DeviceError::Kind::Other);
  EXPECT_EQ(unreadable.debug_form(), "Other(\"io on plist\")");
}

TEST(UsbmuxBackend, WithNothingListeningEveryUsbmuxdOperationIsServiceMissing) {
  test_support::TempDir dir;
  // A Unix path with no socket, and a loopback port that was free a moment ago.
  asio::io_context context;
  // Port 0 lets the system choose a free port. Its number is read before the close, since a closed
  // acceptor has no local endpoint, and after the close a connection there is refused.
  asio::ip::tcp::acceptor probe(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto closed_port = probe.local_endpoint();
  probe.close();
  for (const link::UsbmuxdEndpoint& endpoint :
       {link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::UnixSocket{(dir.path / "usbmuxd").string()}},
        link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::TcpSocket{closed_port}}}) {
    SCOPED_TRACE(link::debug_form(endpoint));
    auto backend = std::make_shared<UsbmuxBackend>(endpoint);
    const DeviceError missing = DeviceError::service_missing("device socket io failed");
    EXPECT_EQ(error_of(run_task(backend->list_devices())), missing);
    EXPECT_EQ(error_of(run_task(backend->read_pair_record("UDID"))), missing);
    EXPECT_EQ(error_of(run_task(backend->delete_pair_record("UDID"))), missing);
    EXPECT_EQ(error_of(run_task(backend->read_buid())), missing);
    EXPECT_EQ(missing.debug_form(), R"(ServiceMissing("device socket io failed"))");
    EXPECT_EQ(run_task(is_still_listed(backend, "UDID")), StillListed::Unknown);
    // An empty record is enough for the calls below. save_pair_record writes it to XML before
    // opening the channel, so that step has to succeed for ServiceMissing to be reached.
    PairingFile record;
    EXPECT_EQ(error_of(run_task(backend->save_pair_record("UDID", record))), missing);
    // From here on the connection is not opened by open_channel, so the same text arrives as Other
    // instead of ServiceMissing.
    EXPECT_EQ(error_of(run_task(backend->read_facts({"UDID", 1}, record))), DeviceError::other("device socket io failed"));
    EXPECT_EQ(error_of(run_task(backend->pair({"UDID", 1}, "HOST", "BUID"))), DeviceError::other("device socket io failed"));
    EXPECT_EQ(error_of(run_task(backend->unpair({"UDID", 1}, "HOST"))), DeviceError::other("device socket io failed"));
    // start_backup_service gives the LinkError itself, so its type is tested rather than a
    // DeviceError.
    EXPECT_TRUE(error_of(run_task(backend->start_backup_service({"UDID", 1}, record))).is<LinkError::Socket>());
  }
}

// The requests the phone received, each as "Request Key Domain" with the parts it has.
std::vector<std::string> requests_of(const phone_sim::PhoneLog& log) {
  // A key that is absent or not a string is left out, and the space is added only once the line
  // has text. A session request becomes "StartSession", and a request for a whole domain becomes
  // "GetValue com.apple.disk_usage", with no gap for the missing Key.
  std::vector<std::string> out;
  for (const Dictionary& request : log.lockdown_requests) {
    std::string line;
    for (const char* key : {"Request", "Key", "Domain"})
      if (const Value* value = request.find(key); value && value->string()) line += (line.empty() ? "" : " ") + *value->string();
    out.push_back(line);
  }
  return out;
}

TEST(UsbmuxBackend, ReadsTheFactsInOneSessionWhateverEachValueGives) {
  Sim s;
  PhoneSpec spec = phone_sim::phone_spec("UDID-F");
  // The capacities differ on purpose, so that each expected number has one source. The array shows
  // how nested values are flattened: its elements become Flags[0] and Flags[1] in the storage
  // list.
  spec.domains["com.apple.disk_usage"] =
      dictionary({{"TotalDataCapacity", 100}, {"AmountDataAvailable", 30}, {"TotalDataAvailable", 40},
                  {"TotalDiskCapacity", 128}, {"Flags", Value(Array{Value(true), Value(0.5)})}});
  // This domain's capacity of 90 must not enter the usage: 90 - 30 would give 60 instead of the 70
  // expected below. The quotes in the label check the escaping.
  spec.domains["com.apple.disk_usage.factory"] = dictionary({{"TotalDataCapacity", 90}, {"Label", "a \"b\""}});
  spec.domains["com.apple.mobile.backup"] = dictionary({{"WillEncrypt", true}});
  spec.domains["com.apple.international"] = dictionary({{"Locale", "en_GB"}});
  spec.values.set("DeviceName", Value(std::int64_t{7}));  // not a string: left none
  std::uint32_t id = s.sim->attach(spec);
  const ListedDevice device{"UDID-F", id};
  PairingFile pairing = s.trusted(id, "HOST-F");

  // The two flags are not judged by the read but come back in the result, true as trusted_before
  // and false as record_stored. The pairing is cloned because the original is compared with the
  // result later.
  auto facts = run_task(read_facts_task(s.backend, device, link::clone_pairing_file(pairing), true, false));
  ASSERT_TRUE(facts) << facts.error().text();
  const PhoneFacts& phone = facts->phone;
  // 100 - 30 = 70: AmountDataAvailable is preferred to TotalDataAvailable, which would give 60.
  // The capacity is TotalDiskCapacity, 128, not the 100 of TotalDataCapacity.
  EXPECT_EQ(phone.used_bytes, 70u);
  EXPECT_EQ(phone.used_label, kUsedFromAmountAvailable);
  EXPECT_EQ(phone.capacity_bytes, 128u);
  EXPECT_EQ(phone.product_type, "iPhone14,5");
  EXPECT_EQ(phone.model_name, "iPhone 13");
  EXPECT_EQ(phone.product_version, "17.2");
  EXPECT_FALSE(phone.device_name);
  EXPECT_EQ(phone.time_zone, "Europe/Berlin");
  EXPECT_EQ(phone.locale, "en_GB");
  EXPECT_EQ(phone.has_backup_password, kBackupPassword);
  // The entries keep the order in which they were set, with the factory domain last. Strings are
  // quoted and escaped, while numbers and Booleans stand plain.
  const std::vector<StorageEntry> storage{
      {"com.apple.disk_usage.TotalDataCapacity", "100"},     {"com.apple.disk_usage.AmountDataAvailable", "30"},
      {"com.apple.disk_usage.TotalDataAvailable", "40"},     {"com.apple.disk_usage.TotalDiskCapacity", "128"},
      {"com.apple.disk_usage.Flags[0]", "true"},             {"com.apple.disk_usage.Flags[1]", "0.5"},
      {"com.apple.disk_usage.factory.TotalDataCapacity", "90"}, {"com.apple.disk_usage.factory.Label", R"("a \"b\"")"}};
  EXPECT_EQ(phone.storage, storage);
  EXPECT_EQ(facts->udid, "UDID-F");
  EXPECT_EQ(facts->device, device);
  EXPECT_TRUE(facts->pairing == pairing);
  // Compares pointers: the result holds this very backend, not an equal one.
  EXPECT_EQ(facts->backend, s.backend);
  EXPECT_TRUE(facts->trusted_before);
  EXPECT_FALSE(facts->record_stored);

  // The session's own ProductVersion first, then every value in order on the one connection.
  const std::vector<std::string> expected{
      "GetValue ProductVersion",
      "StartSession",
      "GetValue ProductType",
      "GetValue ProductVersion",
      "GetValue DeviceName",
      "GetValue com.apple.disk_usage",
      "GetValue com.apple.disk_usage.factory",
      "GetValue WillEncrypt com.apple.mobile.backup",
      "GetValue TimeZone",
      "GetValue Locale com.apple.international",
  };
  // The exact comparison also proves that StartSession was sent once, and that the wrongly typed
  // DeviceName did not stop the values after it from being read.
  EXPECT_EQ(requests_of(s.sim->log(id)), expected);
  EXPECT_TRUE(s.sim->log(id).tls_failures.empty());
}

TEST(UsbmuxBackend, FactsOfAFactoryDomainAloneAndTheWillEncryptAnswers) {
  Sim s;
  struct Case {
    const char* name;
    std::function<void(PhoneSpec&)> set;
    std::uint8_t has_backup_password;
  };
  // A missing value, false and a wrong type all count as no backup password. Only a refusal gives
  // kBackupPasswordUnknown, so that a failed read is not passed off as a phone without a password.
  const Case cases[] = {
      // No mobile-backup domain: the phone answers MissingValue.
      {"missing value", [](PhoneSpec&) {}, kNoBackupPassword},
      {"false", [](PhoneSpec& p) { p.domains["com.apple.mobile.backup"] = dictionary({{"WillEncrypt", false}}); },
       kNoBackupPassword},
      {"not a Boolean", [](PhoneSpec& p) { p.domains["com.apple.mobile.backup"] = dictionary({{"WillEncrypt", 1}}); },
       kNoBackupPassword},
      {"refused", [](PhoneSpec& p) { p.value_errors["WillEncrypt"] = "GetProhibited"; }, kBackupPasswordUnknown},
  };
  // One phone, its answers changed case by case.
  std::uint32_t id = s.sim->attach(phone_sim::phone_spec("UDID-W"));
  // Made once for all cases: with_phone changes the phone in place, so its id and its trust in
  // this host stay valid.
  PairingFile pairing = s.trusted(id, "HOST-W");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both maps are cleared first so that nothing is left from the case before; the "missing
    // value" case depends on it, since it sets nothing. c.set comes last because the clearing
    // would undo it.
    s.sim->with_phone(id, [&](PhoneSpec& spec) {
      spec.domains.clear();
      spec.value_errors.clear();
      spec.domains["com.apple.disk_usage.factory"] = dictionary({{"TotalDataCapacity", 90}});
      c.set(spec);
    });
    auto facts = run_task(read_facts_task(s.backend, {"UDID-W", id}, link::clone_pairing_file(pairing), false, true));
    ASSERT_TRUE(facts) << facts.error().text();
    EXPECT_EQ(facts->phone.has_backup_password, c.has_backup_password);
    // The factory domain on its own is listed in storage but not used for the totals: despite its
    // capacity of 90, used bytes, label and capacity all stay none.
    EXPECT_FALSE(facts->phone.used_bytes);
    EXPECT_FALSE(facts->phone.used_label);
    EXPECT_FALSE(facts->phone.capacity_bytes);
    EXPECT_EQ(facts->phone.storage, (std::vector<StorageEntry>{{"com.apple.disk_usage.factory.TotalDataCapacity", "90"}}));
    EXPECT_FALSE(facts->phone.locale);
  }
}

TEST(UsbmuxBackend, AFactsReadFailsOnlyWhenTheSessionDoes) {
  Sim s;
  std::uint32_t id = s.sim->attach(phone_sim::phone_spec("UDID-S"));
  std::uint32_t other = s.sim->attach(phone_sim::phone_spec("UDID-O"));
  const ListedDevice device{"UDID-S", id};
  PairingFile known = s.trusted(id, "HOST-K");
  // Well formed, but trusted by the other phone only, so the refusal is about trust and not about
  // a record that does not parse.
  PairingFile stranger = s.trusted(other, "HOST-S");  // a record this phone never made

  EXPECT_EQ(error_of(run_task(s.backend->read_facts(device, stranger))), DeviceError::pair_record_refused());
  // The fixed answer takes the place of the phone's own, so even the known record meets an error.
  // PairingProhibited means the record is refused and the phone must be paired again.
  s.sim->with_phone(id, [](PhoneSpec& p) {
    p.lockdown_raw_answers["StartSession"] = lockdown_answer(error_answer("StartSession", "PairingProhibited"));
  });
  EXPECT_EQ(error_of(run_task(s.backend->read_facts(device, known))), DeviceError::pair_record_refused());
  // Replaces the answer set above. SessionInactive says nothing about the record, so it becomes
  // Other with its text and gives no cause to pair again.
  s.sim->with_phone(id, [](PhoneSpec& p) {
    p.lockdown_raw_answers["StartSession"] = lockdown_answer(error_answer("StartSession", "SessionInactive"));
  });
  EXPECT_EQ(error_of(run_task(s.backend->read_facts(device, known))), DeviceError::other("no SSL session is active"));
  // A device usbmuxd does not know.
  EXPECT_EQ(error_of(run_task(s.backend->read_facts({"UDID-S", 999}, known))),
            DeviceError::other("bad device"));
}

// Starts the backup service and has one frame answered on it.
Task<Expected<Value, LinkError>> ping(SharedBackend backend, ListedDevice device, PairingFile pairing) {
  // device and pairing are parameters of this coroutine, so the references stay valid until the
  // service has started.
  CO_TRY(auto service, co_await backend->start_backup_service(device, pairing));
  // The service gives a bare stream. Moving it into a connection hands over its ownership and
  // allows the framed write and read below.
  link::DeviceConnection connection(std::string(kDeviceLabel), std::move(service.stream));
  const Value message(Array{Value(std::string("Ping"))});
  CO_TRY_VOID(co_await link::write_binary_plist(connection, message));
  CO_TRY(auto answer, co_await link::read_dl_message(connection));
  co_return Value(std::move(answer.message));
}

TEST(UsbmuxBackend, PairsUnpairsAndStartsTheBackupService) {
  Sim s;
  PhoneSpec spec = phone_sim::phone_spec("UDID-P");
  test_support::PhoneScript script;
  // The phone's side of the exchange: it waits for Ping, then sends Pong. Anything else it
  // receives is logged as a mismatch, which is checked after the backup.
  script.expect(Value(Array{Value("Ping")})).send(Value(Array{Value("Pong")}));
  spec.backup_scripts.push_back(script);
  std::uint32_t id = s.sim->attach(spec);
  const ListedDevice device{"UDID-P", id};

  // The phone is the same throughout and only its pairing outcome changes. The first two refusals
  // lose their text and become kinds of their own; the third has no kind, so its text has to name
  // the error.
  for (auto [outcome, refusal] : {std::pair{"UserDeniedPairing", DeviceError::denied()},
                                  std::pair{"PasswordProtected", DeviceError::locked()},
                                  std::pair{"PairingProhibited", DeviceError::other(
                                      "unknown error `PairingProhibited` returned from device")}}) {
    s.sim->with_phone(id, [&](PhoneSpec& p) { p.pairing.outcome = outcome; });
    EXPECT_EQ(error_of(run_task(s.backend->pair(device, "HOST-P", "BUID-P"))), refusal) << outcome;
  }
  EXPECT_EQ(DeviceError::denied().debug_form(), "Denied");
  EXPECT_EQ(DeviceError::locked().debug_form(), "Locked");
  EXPECT_EQ(DeviceError::other("a\n\"b\"").debug_form(), R"(Other("a\n\"b\""))");

  // With no outcome set, the phone accepts the pairing, so the next attempt succeeds.
  s.sim->with_phone(id, [](PhoneSpec& p) { p.pairing.outcome.reset(); });
  auto pairing = run_task(s.backend->pair(device, "HOST-P", "BUID-P"));
  ASSERT_TRUE(pairing) << pairing.error().debug_form();
  EXPECT_EQ(pairing->host_id, "HOST-P");
  EXPECT_EQ(pairing->system_buid, "BUID-P");
  // The caller supplies the UDID when it saves the record, which is why save_pair_record takes
  // one.
  EXPECT_FALSE(pairing->udid);
  // One entry after four attempts: the three that were refused left no host behind.
  EXPECT_EQ(s.sim->log(id).paired_hosts, std::vector<std::string>{"HOST-P"});

  auto answer = run_task(ping(s.backend, device, link::clone_pairing_file(*pairing)));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, Value(Array{Value("Pong")}));
  auto log = s.sim->log_after_backups(id, 1);
  // Asserted before the index below, since backups[0] of an empty vector is undefined.
  ASSERT_EQ(log.backups.size(), 1u);
  EXPECT_TRUE(log.backups[0].mismatches.empty());

  // The order matters: the first unpair removes the host, the second finds nothing to remove, and
  // the record still held here then fails with InvalidHostID. Unpairing changes the phone, not the
  // copies of the record that a caller keeps.
  EXPECT_TRUE(run_task(s.backend->unpair(device, "HOST-P")));
  EXPECT_EQ(error_of(run_task(s.backend->unpair(device, "HOST-P"))), DeviceError::other("device does not have pairing file"));
  EXPECT_TRUE(error_of(run_task(s.backend->start_backup_service(device, *pairing))).is<LinkError::InvalidHostID>());
}

TEST(UsbmuxBackend, TwoOperationsAtOnceGoOnTwoConnectionsWithoutWaitingForEachOther) {
  Sim s;
  PhoneSpec spec = phone_sim::phone_spec("UDID-T");
  spec.silent_from = "StartSession";  // the facts read waits for an answer that never comes
  std::uint32_t id = s.sim->attach(spec);
  PairingFile pairing = s.trusted(id, "HOST-T");

  // One context, run by this thread alone, drives both tasks. If the facts read blocked the thread
  // instead of suspending, the listing could never go on and the test would hang.
  asio::io_context context;
  // Detached coroutines return nothing to the test, so results are stored here. The outer optional
  // stays empty until the operation has ended, whether it succeeded or failed.
  std::optional<Expected<RawFacts, DeviceError>> facts;
  std::optional<Expected<std::vector<ListedDevice>, DeviceError>> listed;
  // Starts as true, so the test fails if the listing never gets far enough to set it.
  bool facts_ended_first = true;
  const ListedDevice device{"UDID-T", id};
  auto read = [&]() -> Task<void> {
    // Made in a statement of its own: GCC 12 mishandles temporaries inside a co_await expression.
    auto read_facts = s.backend->read_facts(device, pairing);
    facts = co_await std::move(read_facts);
  };
  // Waits at most 500 times 10 ms, about 5 seconds. The phone gets "GetValue ProductVersion" first
  // and "StartSession" second, so two logged requests mean that the facts read is waiting for the
  // answer that never comes.
  auto list = [&]() -> Task<void> {
    // Once the phone holds the facts read inside its session, list the phones beside it.
    for (int i = 0; i < 500 && requests_of(s.sim->log(id)).size() < 2; ++i)
      co_await core::async::sleep_for(std::chrono::milliseconds(10));
    auto list_devices = s.backend->list_devices();
    listed = co_await std::move(list_devices);
    // Taken after the listing and before the detach, with no co_await in between. On a single
    // thread the facts read cannot slip in and end there.
    facts_ended_first = facts.has_value();
    s.sim->detach(id);  // the cable comes out: the facts read ends
  };
  // read and list are named variables because a lambda's coroutine reaches its captures through
  // the closure. Both closures have to live until run() returns; a temporary would be gone at the
  // first suspension.
  asio::co_spawn(context, read(), asio::detached);
  asio::co_spawn(context, list(), asio::detached);
  // Returns once both coroutines have ended. The facts read has no time limit of its own, so
  // without the detach this would not return.
  context.run();

  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(**listed, (std::vector<ListedDevice>{{"UDID-T", id}}));
  EXPECT_FALSE(facts_ended_first);
  ASSERT_TRUE(facts);
  // The connection broke while StartSession was pending, yet the result is Other and not
  // PairRecordRefused: a pulled cable says nothing about the record.
  EXPECT_EQ(error_of(*facts), DeviceError::other("device socket io failed"));
}

}  // namespace
}  // namespace tarnik::device
