// The simulated phone with the engine's own clients as its peer, and Python's standard library as a
// second client that shares nothing with either.
#include "tools/phone-sim/phone_sim.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/core/async/stream.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device-link/device_link.hpp"
#include "engine/device-link/device_provider.hpp"
#include "engine/device-link/lockdown.hpp"
#include "engine/device-link/lockdown_pairing.hpp"
#include "engine/device-link/usbmuxd.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/command.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/source_paths.hpp"
#include "tools/phone-sim/backup_exchange.hpp"

namespace tarnik::phone_sim {
namespace {

using core::async::Task;
using core::plist::Dictionary;
using core::plist::Value;
using link::LinkError;
using link::PairingFile;
using link::UsbmuxdEndpoint;
using test_support::error_of;
using test_support::run_task;

// Tells the two kinds of listener apart by the socket path, which PhoneSim leaves empty on TCP.
// Only then is port() meaningful, since it is 0 on a Unix socket.
UsbmuxdEndpoint endpoint_of(const PhoneSim& sim) {
  if (sim.socket_path().empty())
    return {UsbmuxdEndpoint::TcpSocket{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim.port())}};
  return {UsbmuxdEndpoint::UnixSocket{sim.socket_path().string()}};
}

// Runs one usbmuxd exchange on a fresh connection and blocks until it ends. T has to be an
// Expected whose error can hold a LinkError, because a failure to open the socket comes back
// through it just like a failure of the call itself.
template <class T, class Call>
T on_channel(const PhoneSim& sim, Call call) {
  // The endpoint and the call are parameters, not captures, so the coroutine keeps both in its own
  // frame. The closure passed as `call` therefore stays alive for as long as the task it returned
  // is awaited.
  auto task = [](UsbmuxdEndpoint endpoint, Call call) -> Task<T> {
    CO_TRY(auto channel, co_await link::open_usbmuxd_socket(endpoint, 5));
    co_return co_await call(std::move(channel));
  };
  return run_task(task(endpoint_of(sim), std::move(call)));
}

// Builds a provider without contacting the simulator. A provider keeps the device id it was made
// with, so one made before a detach goes on naming the old id.
link::UsbmuxdProvider provider_of(const PhoneSim& sim, std::uint32_t device_id, const std::string& udid) {
  return link::UsbmuxdProvider(endpoint_of(sim), device_id, udid, device_id, "tarnik-import");
}

// Throws instead of returning an error, so a helper outside a TEST body can still end the test,
// with the parser's text as the message.
PairingFile read_record(const Bytes& xml) {
  auto pairing = link::pairing_file_from_bytes(xml);
  if (!pairing) throw std::runtime_error(pairing.error().text());
  return std::move(*pairing);
}

// The order of the members matters: the socket path is built from `dir`, so the folder has to
// exist first, and on destruction the simulator stops before the folder holding its socket is
// removed.
struct Sim {
  test_support::TempDir dir;
  std::unique_ptr<PhoneSim> sim = PhoneSim::on_unix_socket(dir.path / "usbmuxd");
};

TEST(PhoneSimUsbmuxd, ListsAttachedPhonesWithANewIdEachTimeAndKeepsRecordsAndTheBuid) {
  Sim s;
  std::uint32_t usb = s.sim->attach(phone_spec("UDID-USB"));
  PhoneSpec net_phone = phone_spec("UDID-NET", true);
  net_phone.ipv4 = {10, 1, 2, 3};
  std::uint32_t net = s.sim->attach(net_phone);
  auto list = on_channel<Expected<std::vector<link::UsbmuxdDevice>, LinkError>>(
      *s.sim, [](link::UsbmuxdChannel c) { return link::list_devices(std::move(c)); });
  ASSERT_TRUE(list) << list.error().text();
  // The expected order is the order of attaching. Whole devices are compared, so a wrong id, UDID,
  // connection kind or address each fails here.
  std::vector<link::UsbmuxdDevice> expected{
      {usb, "UDID-USB", {link::ConnectionKind::Usb{}}},
      {net, "UDID-NET", {link::ConnectionKind::Network{asio::ip::make_address("10.1.2.3")}}}};
  EXPECT_EQ(*list, expected);

  s.sim->detach(usb);
  // The same UDID comes back as a new device: its id must lie above the network phone's, which was
  // given after `usb`. The list then holds the network phone at index 0 and the returned one at
  // index 1.
  std::uint32_t again = s.sim->attach(phone_spec("UDID-USB"));
  EXPECT_GT(again, net);
  list = on_channel<Expected<std::vector<link::UsbmuxdDevice>, LinkError>>(
      *s.sim, [](link::UsbmuxdChannel c) { return link::list_devices(std::move(c)); });
  ASSERT_TRUE(list);
  // Stops the test on a wrong size, because the next line indexes the second entry.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].device_id, again);

  s.sim->set_buid("B-U-I-D");
  auto buid = on_channel<Expected<std::string, LinkError>>(
      *s.sim, [](link::UsbmuxdChannel c) { return link::read_buid(std::move(c)); });
  EXPECT_EQ(buid, "B-U-I-D");

  // A record the phone made for a host, read back, deleted, then gone.
  auto made = s.sim->trust_new_host(again, "HOST-1");
  // Reads the record that trust_new_host stored under the phone's UDID, this time through the
  // provider, so the stored form is also shown to parse with the engine's own reader.
  auto pairing = run_task(provider_of(*s.sim, again, "UDID-USB").get_pairing_file());
  ASSERT_TRUE(pairing) << pairing.error().text();
  EXPECT_EQ(pairing->host_id, "HOST-1");
  EXPECT_EQ(pairing->udid, "UDID-USB");
  // Capturing `made` by reference is fine here because on_channel does not return before the
  // exchange is over.
  auto saved = on_channel<Expected<void, LinkError>>(*s.sim, [&](link::UsbmuxdChannel c) {
    return link::save_pair_record(std::move(c), "OTHER", core::SecureBytes(made.xml));
  });
  EXPECT_TRUE(saved);
  // Compares the stored bytes, not a parsed record: what the client saved must arrive unchanged.
  // An absent record would fail too, as an empty optional equals no bytes.
  EXPECT_EQ(s.sim->pair_record("OTHER"), made.xml);
  auto deleted = on_channel<Expected<void, LinkError>>(
      *s.sim, [](link::UsbmuxdChannel c) { return link::delete_pair_record(std::move(c), "OTHER"); });
  EXPECT_TRUE(deleted);
  auto gone = on_channel<Expected<std::optional<PairingFile>, LinkError>>(
      *s.sim, [](link::UsbmuxdChannel c) { return link::read_pair_record_if_any(std::move(c), "OTHER"); });
  // A missing record is a successful answer with an empty optional, so success and emptiness are
  // checked apart. Deleting the same record a second time is different: that has to be an error.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto twice = on_channel<Expected<void, LinkError>>(
      *s.sim, [](link::UsbmuxdChannel c) { return link::delete_pair_record(std::move(c), "OTHER"); });
  EXPECT_FALSE(twice);

  // The requests as the simulator received them: the ListDevices request first, in full.
  auto requests = s.sim->usbmuxd_requests();
  ASSERT_FALSE(requests.empty());
  Dictionary list_request;
  list_request.set("MessageType", "ListDevices");
  list_request.set("ClientVersionString", link::kUsbmuxdClientVersion);
  list_request.set("kLibUSBMuxVersion", std::int64_t{3});
  // The whole dictionary is compared, so a key that the client adds, drops or changes in its
  // ListDevices request shows up here.
  EXPECT_EQ(requests[0], list_request);
}

TEST(PhoneSimUsbmuxd, ConnectReachesLockdownOverTcpAndEachRefusalArrives) {
  auto sim = PhoneSim::on_loopback();
  std::uint32_t id = sim->attach(phone_spec("UDID-1"));
  auto provider = provider_of(*sim, id, "UDID-1");

  // Lockdown answers behind a Connect whose port went out byte-swapped.
  auto value = run_task([](link::UsbmuxdProvider provider) -> Task<Expected<Value, LinkError>> {
    CO_TRY(auto connection, co_await provider.connect_port(link::kLockdownPort));
    link::LockdownClient client{std::move(connection)};
    co_return co_await link::get_value(client, "ProductType", std::nullopt);
  }(provider));
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(value->string() ? *value->string() : "", "iPhone14,5");
  auto requests = sim->usbmuxd_requests();
  ASSERT_FALSE(requests.empty());
  // Port 62078 is 0xF27E; with its two bytes swapped it is 0x7EF2, which is 32498. The Connect is
  // the last usbmuxd request because its socket then turned into the lockdown stream, whose
  // messages are logged elsewhere.
  EXPECT_EQ(requests.back().find("PortNumber")->signed_integer(), 32498);

  // With `refusal` set the phone refuses whatever the port is. Without it the refusal has to come
  // from the port itself: nothing on the phone listens on 1234, so that case expects
  // ConnectionRefused.
  struct Case {
    std::optional<ConnectRefusal> refusal;
    std::uint16_t port;
    link::UsbmuxdError::Kind kind;
  };
  for (const Case& c :
       {Case{ConnectRefusal::BadCommand, link::kLockdownPort, link::UsbmuxdError::Kind::BadCommand},
        Case{ConnectRefusal::BadDevice, link::kLockdownPort, link::UsbmuxdError::Kind::BadDevice},
        Case{ConnectRefusal::ConnectionRefused, link::kLockdownPort, link::UsbmuxdError::Kind::ConnectionRefused},
        Case{ConnectRefusal::BadVersion, link::kLockdownPort, link::UsbmuxdError::Kind::BadVersion},
        Case{std::nullopt, 1234, link::UsbmuxdError::Kind::ConnectionRefused}}) {
    // Assigns the optional in each round, so the refusal of one case never carries over into the
    // next, and the last case clears it.
    sim->with_phone(id, [&](PhoneSpec& spec) { spec.refuse_connect = c.refusal; });
    LinkError error = error_of(run_task(provider.connect_port(c.port)));
    // Has to stop the test on another kind of error, since the next line dereferences what get
    // returns for the Usbmuxd kind.
    ASSERT_TRUE(error.is<LinkError::Usbmuxd>()) << error.text();
    EXPECT_EQ(error.get<LinkError::Usbmuxd>()->error.kind, c.kind) << error.text();
  }

  // A detached phone is a bad device, and its id is not given again.
  sim->with_phone(id, [](PhoneSpec& spec) { spec.refuse_connect.reset(); });
  sim->detach(id);
  // The provider still holds the old id, so this Connect names a device that has left the list.
  // BadDevice, not ConnectionRefused, is what tells the client so.
  LinkError gone = error_of(run_task(provider.connect_port(link::kLockdownPort)));
  ASSERT_TRUE(gone.is<LinkError::Usbmuxd>());
  EXPECT_EQ(gone.get<LinkError::Usbmuxd>()->error.kind, link::UsbmuxdError::Kind::BadDevice);
  EXPECT_NE(sim->attach(phone_spec("UDID-1")), id);
}

// Opens lockdown on the phone through usbmuxd and runs `body` on the client.
template <class T, class Body>
T on_lockdown(const link::UsbmuxdProvider& provider, Body body) {
  // `client` and `body` both live in this coroutine's frame until the body's task has ended.
  // Bodies may therefore be coroutines that use their own captures and hold the client by
  // reference, but must not keep that reference afterwards.
  auto task = [](link::UsbmuxdProvider provider, Body body) -> Task<T> {
    CO_TRY(auto connection, co_await provider.connect_port(link::kLockdownPort));
    link::LockdownClient client{std::move(connection)};
    co_return co_await body(client);
  };
  return run_task(task(provider, std::move(body)));
}

// One call covers the whole pairing: pair_on itself asks again while the phone answers that its
// dialog is pending. A phone with three pending answers thus sees four Pair requests from a single
// call.
Expected<PairingFile, LinkError> pair_with(const link::UsbmuxdProvider& provider, std::string host_id) {
  return on_lockdown<Expected<PairingFile, LinkError>>(provider, [host_id](link::LockdownClient& client) {
    return link::pair_on(client, host_id, "SYSTEM-BUID", std::chrono::milliseconds(5));
  });
}

// Builds a message in the form of the device-link frames, an array whose first element is the
// message's name, here with no arguments after it.
Value one_word(const char* word) {
  core::plist::Array array;
  array.push_back(Value(word));
  return Value(std::move(array));
}

// Moves the stream out of `service`, so the link cannot be used for a second exchange. The caller
// has to keep `service` alive until the task ends, as it is held by reference.
Task<Expected<Value, LinkError>> ping_task(link::ServiceLink& service, Value message) {
  link::DeviceConnection connection("tarnik-import", std::move(service.stream));
  CO_TRY_VOID(co_await link::write_binary_plist(connection, message));
  CO_TRY(auto answer, co_await link::read_dl_message(connection));
  co_return Value(std::move(answer.message));
}

// Starts the backup service, sends one frame on it and reads the phone's answer frame.
Task<Expected<Value, LinkError>> service_ping(UsbmuxdEndpoint endpoint, std::string udid, std::uint32_t device_id,
                                              const PairingFile& pairing) {
  // This step runs a lockdown session under `pairing` before it asks for the service, which is why
  // a host the phone has forgotten fails here and not at the ping. The pairing is a reference and
  // must outlive the task.
  CO_TRY(auto service, co_await link::start_backup_service(endpoint, udid, device_id, pairing));
  co_return co_await ping_task(service, one_word("Ping"));
}

// The steps run in order: the phone waits for the Ping before it sends the Pong. Each connection
// to the backup service uses up one script, so a new one is needed for every ping.
test_support::PhoneScript ping_script() {
  test_support::PhoneScript script;
  script.expect(one_word("Ping")).send(one_word("Pong"));
  return script;
}

TEST(PhoneSimLockdown, PairsAfterPendingAnswersThenServesASessionAndTheBackupServiceWithAndWithoutTls) {
  Sim s;
  PhoneSpec spec = phone_spec("UDID-P");
  // One error is used up per Pair request and `outcome` is left empty, so requests one to three
  // are told to wait and the fourth is accepted.
  spec.pairing.errors_first = {"PairingDialogResponsePending", "PairingDialogResponsePending",
                               "PairingDialogResponsePending"};
  spec.domains["com.apple.disk_usage"].set("TotalDataCapacity", std::int64_t{64'000'000'000});
  // Refusals are set by key alone. The request for WillEncrypt further down names a domain as well
  // and is still refused.
  spec.value_errors["WillEncrypt"] = "GetProhibited";
  std::uint32_t id = s.sim->attach(spec);
  auto provider = provider_of(*s.sim, id, "UDID-P");

  auto pairing = pair_with(provider, "HOST-A");
  ASSERT_TRUE(pairing) << pairing.error().text();
  EXPECT_EQ(pairing->escrow_bag, (std::vector<std::uint8_t>{0xE5, 0xC2, 0x00, 0x01}));
  PhoneLog log = s.sim->log(id);
  EXPECT_EQ(log.paired_hosts, std::vector<std::string>{"HOST-A"});
  // The log holds every lockdown request, so the Pair ones are picked out first: three answered as
  // pending plus the accepted one make four. They must be equal to each other, which means a retry
  // sends the same certificates and does not generate new ones.
  std::vector<Dictionary> pairs;
  for (const auto& request : log.lockdown_requests)
    if (request.find("Request")->string() && *request.find("Request")->string() == "Pair") pairs.push_back(request);
  ASSERT_EQ(pairs.size(), 4u);
  for (const auto& each : pairs) EXPECT_EQ(each, pairs[0]);

  // GetValue inside the session: a value, a whole domain, a refused key and a missing one.
  auto values = on_lockdown<Expected<std::vector<Value>, LinkError>>(
      provider, [&](link::LockdownClient& client) -> Task<Expected<std::vector<Value>, LinkError>> {
        // From here on the conversation runs in TLS, so the GetValue answers below also show that
        // the session carries messages both ways.
        CO_TRY_VOID(co_await link::start_session(client, *pairing));
        std::vector<Value> out;
        auto name = co_await link::get_value(client, "DeviceName", std::nullopt);
        auto domain = co_await link::get_value(client, std::nullopt, "com.apple.disk_usage");
        if (!name || !domain) co_return unexpected(LinkError(LinkError::UnexpectedResponse{"no value"}));
        out.push_back(*name);
        out.push_back(*domain);
        // The next two requests are meant to fail, so their results are kept and turned into
        // booleans. CO_TRY would end the coroutine at the first of them and lose the values
        // already collected.
        auto refused = co_await link::get_value(client, "WillEncrypt", "com.apple.mobile.backup");
        auto missing = co_await link::get_value(client, "NoSuchKey", std::nullopt);
        out.push_back(Value(!refused && refused.error().is<LinkError::GetProhibited>()));
        // GetProhibited has an error kind of its own, whereas the missing key is recognised by the
        // phone's error name within the text.
        out.push_back(Value(!missing && missing.error().text().find("MissingValue") != std::string::npos));
        co_return out;
      });
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_EQ((*values)[0], Value("Simulated phone"));
  EXPECT_EQ((*values)[1].dictionary()->find("TotalDataCapacity")->signed_integer(), 64'000'000'000);
  EXPECT_EQ((*values)[2], Value(true));
  EXPECT_EQ((*values)[3], Value(true));

  // Both rounds use the pairing made above. The flag is set anew and one script is added in each
  // round, because the script of the round before has already been played.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "service in TLS" : "plain service");
    s.sim->with_phone(id, [&](PhoneSpec& phone) {
      phone.service_tls = tls;
      phone.backup_scripts.push_back(ping_script());
    });
    auto answer = run_task(service_ping(endpoint_of(*s.sim), "UDID-P", id, *pairing));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, one_word("Pong"));
  }
  // The client is done as soon as it has read the Pong, while the phone's thread may still be
  // ending its side. Waiting for two ended connections makes the transcripts complete before they
  // are read.
  log = s.sim->log_after_backups(id, 2);
  ASSERT_EQ(log.backups.size(), 2u);
  for (const auto& backup : log.backups) EXPECT_TRUE(backup.mismatches.empty());
  EXPECT_TRUE(log.tls_failures.empty());
  // The StartService request carried the escrow bag the phone gave at pairing.
  const Dictionary& start = log.lockdown_requests.back();
  // `start` refers into `log`, so `log` must not be assigned again while it is in use.
  // StartService is the last lockdown request of the second round, which is why back() finds it.
  EXPECT_EQ(*start.find("Service")->string(), kBackupService);
  EXPECT_EQ(*start.find("EscrowBag")->data(), *pairing->escrow_bag);

  // Unpaired, the host is unknown to the phone.
  EXPECT_TRUE(run_task(link::unpair(provider, "HOST-A")));
  LinkError unknown = error_of(run_task(link::start_backup_service(endpoint_of(*s.sim), "UDID-P", id, *pairing)));
  EXPECT_TRUE(unknown.is<LinkError::InvalidHostID>()) << unknown.text();
  // The first unpair removed the host, so a second one for the same host ID has to be refused.
  EXPECT_FALSE(run_task(link::unpair(provider, "HOST-A")));
}

TEST(PhoneSimLockdown, RefusesPairingsAndSessionsAsAPhoneDoes) {
  Sim s;
  std::uint32_t id = s.sim->attach(phone_spec("UDID-R"));
  std::uint32_t other = s.sim->attach(phone_spec("UDID-O"));
  auto provider = provider_of(*s.sim, id, "UDID-R");

  struct Case {
    const char* name;
    std::function<void(PhoneSpec&)> set;
    std::function<bool(const LinkError&)> expected;
  };
  // A real key from a second phone is needed: the client must be able to build a certificate for
  // it, so that it is the phone that turns the pairing down.
  const std::string foreign_key = s.sim->device_public_key(other);
  // The cases run in order on one phone and its settings persist from one to the next. A new case
  // has to undo whatever an earlier one left that would answer first.
  const std::vector<Case> cases{
      {"denied", [](PhoneSpec& p) { p.pairing.outcome = "UserDeniedPairing"; },
       [](const LinkError& e) { return e.is<LinkError::UserDeniedPairing>(); }},
      {"locked", [](PhoneSpec& p) { p.pairing.outcome = "PasswordProtected"; },
       [](const LinkError& e) { return e.is<LinkError::PasswordProtected>(); }},
      // A certificate made for another phone's key is refused.
      {"foreign device key",
       [&](PhoneSpec& p) {
         // Clears the PasswordProtected outcome of the case before; otherwise the phone could
         // answer with that error and the check of the certificate's key would not be what is
         // seen.
         p.pairing.outcome.reset();
         p.values.set("DevicePublicKey", Value(core::plist::Data(foreign_key.begin(), foreign_key.end())));
       },
       [](const LinkError& e) { return e.is<LinkError::UnknownDeviceError>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.sim->with_phone(id, c.set);
    auto refused = pair_with(provider, "HOST-R");
    ASSERT_FALSE(refused);
    // A Certificate error would mean that the client failed to make its certificates and no
    // pairing was refused by the phone, so it is ruled out before the expected kind is checked.
    ASSERT_FALSE(refused.error().is<LinkError::Certificate>()) << refused.error().text();
    EXPECT_TRUE(c.expected(refused.error())) << refused.error().text();
  }
  EXPECT_TRUE(s.sim->log(id).paired_hosts.empty());

  // A session under a record the phone knows, but whose host certificate its root did not sign.
  PairingFile known = read_record(s.sim->trust_new_host(id, "HOST-K").xml);
  PairingFile stranger = read_record(s.sim->trust_new_host(other, "HOST-S").xml);
  // The mixed record keeps HOST-K, which the phone knows, so StartSession is accepted. Certificate
  // and key are taken from the stranger together, so they match each other and what is left to
  // refuse is the root that signed them.
  PairingFile mixed = link::clone_pairing_file(known);
  mixed.host_certificate = stranger.host_certificate;
  mixed.host_private_key = std::move(stranger.host_private_key);
  // Asks for a value after starting the session, so a refused certificate is noticed whether the
  // client learns of it during the handshake or when it first reads.
  auto session = [&](const PairingFile& pairing) {
    return on_lockdown<Expected<Value, LinkError>>(
        provider, [&](link::LockdownClient& client) -> Task<Expected<Value, LinkError>> {
          CO_TRY_VOID(co_await link::start_session(client, pairing));
          co_return co_await link::get_value(client, "ProductVersion", std::nullopt);
        });
  };
  EXPECT_EQ(session(known), Value("17.2"));
  EXPECT_FALSE(session(mixed));
  // Exactly one failure is expected: the session under `known` must not have added one, and the
  // mixed record must have been turned down by the phone's check and not for another reason.
  ASSERT_EQ(s.sim->log(id).tls_failures.size(), 1u);

  // The phone presenting a key other than the record's: the host refuses the handshake.
  s.sim->with_phone(id, [](PhoneSpec& p) { p.tls_foreign_key = true; });
  LinkError foreign = error_of(session(known));
  EXPECT_TRUE(foreign.is<LinkError::Socket>()) << foreign.text();

  // A host ID the phone never paired with.
  PairingFile unknown = link::clone_pairing_file(known);
  unknown.host_id = "NEVER-PAIRED";
  // The foreign TLS key is still switched on, yet the error is InvalidHostID and not a socket
  // error: an unknown host is refused in the answer to StartSession, before a handshake begins.
  EXPECT_TRUE(error_of(session(unknown)).is<LinkError::InvalidHostID>());
}

// Python's standard library as a client we did not write, against the executable.
TEST(PhoneSimExecutable, ServesPythonsPlistlibAndSslClient) {
  test_support::TempDir dir;
  auto result =
      test_support::run_command("/usr/bin/python3 " + test_support::source_file("tools/phone-sim/lockdown_client.py") +
                                " " + test_support::built_file("tools/phone-sim/phone-sim") + " " + dir.path.string());
  // Checked before parsing, since a failed script may print something other than JSON and its
  // output is then the useful message.
  ASSERT_EQ(result.status, 0) << result.output;
  auto out = nlohmann::json::parse(result.output);
  EXPECT_EQ(out["address"], "unix:" + (dir.path / "usbmuxd").string());
  // Each entry holds the device id, the UDID and the connection type. The id is 1 because this
  // simulator has just started and the phone is the first one attached.
  EXPECT_EQ(out["listed"], nlohmann::json::parse(R"([[1, "PY-UDID", "USB"]])"));
  EXPECT_EQ(out["buid_matches"], true);
  EXPECT_EQ(out["record_matches"], true);
  EXPECT_EQ(out["connect"], 0);
  EXPECT_EQ(out["public_key_block"], "-----BEGIN RSA PUBLIC KEY-----");
  EXPECT_TRUE(out["wifi"].is_string());
  EXPECT_EQ(out["missing"], "MissingValue");
  EXPECT_EQ(out["session_ssl"], true);
  EXPECT_EQ(out["presents_record_device_certificate"], true);
  EXPECT_EQ(out["product_version"], "17.2");
  EXPECT_EQ(out["service_port"], true);
}

// The backup service against the engine's own backup loop: a whole backup uploaded, scripted
// requests answered as expected, and each of the phone's ways to end.
Task<Expected<std::optional<Dictionary>, LinkError>> run_backup(UsbmuxdEndpoint endpoint, std::string udid,
                                                                std::uint32_t device_id, const PairingFile& pairing,
                                                                std::filesystem::path folder,
                                                                link::BackupDelegate& delegate) {
  // The steps depend on each other: the service has to be open before the version exchange, and
  // that exchange has to be finished before a backup is requested. The pairing and the delegate
  // are references and must outlive the task.
  CO_TRY(auto service, co_await link::start_backup_service(endpoint, udid, device_id, pairing));
  link::MobileBackup2Client client{link::DeviceConnection("tarnik-import", std::move(service.stream)), std::nullopt};
  client.connection.set_udid(udid);
  CO_TRY_VOID(co_await link::version_exchange(client));
  // Gives the phone's final dictionary with its ErrorCode when the phone ends the backup with a
  // response, and an empty optional when it simply disconnects.
  co_return co_await link::request_backup(client, folder, std::nullopt, std::nullopt, delegate);
}

// Reduces a built backup to path and bytes, the form that BackupUpload takes its files in.
std::map<std::string, Bytes> folder_files(const test_support::BuiltBackup& backup) {
  std::map<std::string, Bytes> files;
  for (const auto& [path, file] : backup.files) files[path] = file.bytes;
  return files;
}

TEST(PhoneSimBackup, UploadsABuiltBackupAnswersScriptedRequestsAndEndsEachWay) {
  // Chosen so that it does not divide evenly into records of 32,768 bytes: 91 whole records make
  // 2,981,888 bytes and the last one carries the remaining 18,129.
  constexpr std::uint64_t kGenerated = 3'000'017;
  Sim s;
  const std::string udid = "UDID-B";
  std::uint32_t id = s.sim->attach(phone_spec(udid));
  PairingFile pairing = read_record(s.sim->trust_new_host(id, "HOST-B").xml);
  Bytes sms(3000);
  // Fills the file with a pattern that wraps at 256: byte 36 is 252 and byte 37 is 259 - 256 = 3.
  // At 1000 bytes a record, the 3000 bytes take three records.
  for (std::size_t i = 0; i < sms.size(); ++i) sms[i] = static_cast<std::uint8_t>(i * 7);
  auto plain = test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = sms}});
  auto encrypted = test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = sms}},
                                              {.password = "secret"});

  enum class End { Code0, Code205, Disconnect, Cut, Cable };
  struct Case {
    const char* name;
    const test_support::BuiltBackup* backup;
    bool snapshot;
    bool requests;
    End end;
  };
  // Counts connections to the backup service over the whole loop. One phone serves all the cases
  // and its log keeps growing, so the number to wait for goes up by one each time and back() is
  // the current case.
  std::size_t backups = 0;
  // The cable case has to stay last: it detaches the phone, while every round sets up its script
  // on the same device id.
  for (const Case& c : {Case{"plain, ends 0, with requests", &plain, false, true, End::Code0},
                        Case{"encrypted under Snapshot, ends 205", &encrypted, true, false, End::Code205},
                        Case{"plain, disconnects", &plain, false, false, End::Disconnect},
                        Case{"plain, cut in the upload", &plain, false, false, End::Cut},
                        Case{"plain, cable out in the upload", &plain, false, false, End::Cable}}) {
    SCOPED_TRACE(c.name);
    BackupUpload upload{
        .udid = udid, .files = folder_files(*c.backup), .under_snapshot = c.snapshot, .record_size = 1000};
    // Generated on the fly: several batches of whole records, then single records and a short one.
    upload.generated.push_back({.path = "ff/generated", .size = kGenerated, .seed = 3, .record_size = 32'768});
    // The helpers append to one script, so the order of the calls is the order on the wire:
    // opening, upload, optional requests, then the ending.
    PhoneScript script;
    open_backup(script, udid);
    upload_backup(script, upload);
    if (c.requests) {
      // Asks for a file the phone has just uploaded, so the host must send back exactly the bytes
      // it stored. The single entry in `records` says that they come as one record.
      test_support::DownloadedFile status{.name = udid + "/Status.plist",
                                          .content = c.backup->files.at("Status.plist").bytes};
      status.records.push_back(status.content.size());
      Dictionary missing;
      missing.set("DLFileErrorString", "not found");
      missing.set("DLFileErrorCode", std::int64_t{-6});
      Dictionary errors;
      errors.set(udid + "/nothing", missing);
      // One of the two names exists and the other does not, so the host sends one file and one
      // error, and its status lists just the missing path. The copy comes before the removal
      // because it creates the folder that RemoveItems then deletes.
      script
          .send(dl_message("DLMessageDownloadFiles",
                           {Value(core::plist::Array{Value(udid + "/Status.plist"), Value(udid + "/nothing")}),
                            Value(Dictionary()), Value(60.0)}))
          .expect_download(
              std::vector<test_support::DownloadedFile>{status, {.name = udid + "/nothing", .error = "not found"}})
          .expect_status(-13, "Multi status", Value(errors))
          .send(dl_message("DLMessageCopyItem", {Value(udid + "/Status.plist"), Value(udid + "/copy/Status.plist")}))
          .expect_status(0, std::nullopt, Value(Dictionary()))
          .send(dl_message("DLMessageRemoveItems",
                           {Value(core::plist::Array{Value(udid + "/copy")}), Value(Dictionary()), Value(70.0)}))
          .expect_status(0, std::nullopt, Value(Dictionary()))
          .send(dl_message("DLMessageGetFreeDiskSpace"))
          .expect_status(0, std::nullopt, Value(std::int64_t{123'456'789}))
          .send(dl_message("DLMessagePurgeDiskSpace"))
          .expect_status(-1, "Operation not supported");
    }
    switch (c.end) {
      case End::Code0:
        finish_backup(script, 0);
        break;
      case End::Code205:
        finish_backup(script, 205, "Backup refused");
        break;
      case End::Disconnect:
        disconnect(script);
        break;
      case End::Cut:
        // bytes_to_send is read once the opening and the upload are in the script, so half of it
        // falls inside the upload, most of which is the generated file.
        script.cut_after(script.bytes_to_send() / 2);
        break;
      case End::Cable:
        break;
    }
    s.sim->with_phone(id, [&](PhoneSpec& p) {
      p.backup_scripts.push_back(script);
      p.capture_backup = true;
      // The count starts here and includes the lockdown answers that come before the backup
      // service opens, so somewhat fewer than 40,000 bytes of the backup stream get through.
      if (c.end == End::Cable) p.cable_out_after = 40'000;
    });

    // A new folder for each case, so files left by an earlier backup cannot satisfy the checks
    // below.
    test_support::TempDir folder;
    test_support::RecordingDelegate delegate(folder.path);
    auto ended = run_task(run_backup(endpoint_of(*s.sim), udid, id, pairing, folder.path, delegate));
    PhoneLog log = s.sim->log_after_backups(id, ++backups);
    ASSERT_EQ(log.backups.size(), backups);
    EXPECT_EQ(log.backups.back().mismatches, std::vector<std::string>{});
    if (c.end == End::Cut || c.end == End::Cable) {
      ASSERT_FALSE(ended);
      EXPECT_TRUE(ended.error().is<LinkError::Socket>()) << ended.error().text();
      // Both faults look like a socket error to the host. The transcript tells them apart: `cut`
      // is set by the script's own cut and stays false when the cable ends the connection.
      EXPECT_EQ(log.backups.back().cut, c.end == End::Cut);
      // A broken upload leaves incomplete files, so neither the folder nor the capture is compared
      // for these two cases.
      continue;
    }
    ASSERT_TRUE(ended) << ended.error().text();
    // A disconnect gives no final dictionary, but the upload before it was complete, so the files
    // are still checked afterwards.
    if (c.end == End::Disconnect) {
      EXPECT_FALSE(ended->has_value());
    } else {
      ASSERT_TRUE(ended->has_value());
      EXPECT_EQ((*ended)->find("ErrorCode")->signed_integer(), c.end == End::Code0 ? 0 : 205);
    }
    // Files are looked for directly under the UDID in each case, the one uploaded under Snapshot
    // included: by the end the backup loop must have moved them out, even when the phone ended
    // with 205.
    for (const auto& [path, bytes] : upload.files)
      EXPECT_EQ(test_support::read_file(folder.path / udid / path), bytes) << path;
    Bytes generated = test_support::read_file(folder.path / udid / "ff/generated");
    ASSERT_EQ(generated.size(), kGenerated);
    // Samples about one byte in 4099. The pattern starts again with every record, hence the
    // remainder: offset 32,792 is compared with pattern byte 24. As 4099 is odd, successive
    // samples fall on different places within a record.
    for (std::size_t at = 0; at < generated.size(); at += 4099)
      ASSERT_EQ(generated[at], test_support::generated_byte(3, at % 32'768)) << at;
    EXPECT_FALSE(std::filesystem::exists(folder.path / udid / "Snapshot" / "Manifest.db"));

    // Python reads the frames the phone sent and the upload stream between them.
    test_support::write_file(folder.path / "capture", log.backup_captures.back());
    auto read =
        test_support::run_command("/usr/bin/python3 " + test_support::source_file("tools/phone-sim/dl_capture.py") +
                                  " " + (folder.path / "capture").string());
    ASSERT_EQ(read.status, 0) << read.output;
    auto capture = nlohmann::json::parse(read.output);
    EXPECT_EQ(capture["messages"][0], "DLMessageVersionExchange");
    // The last frame must match the way the script ended. The two broken endings never get here,
    // so whatever is neither 0 nor 205 is the disconnect.
    EXPECT_EQ(capture["messages"].back(), c.end == End::Code0     ? "DLMessageProcessMessage:Response:0"
                                          : c.end == End::Code205 ? "DLMessageProcessMessage:Response:205"
                                                                  : "DLMessageDisconnect");
    // The extra upload is the generated file, which is not in `upload.files` and is sent last. Its
    // name in the capture still contains Snapshot when that was used, unlike its final place on
    // disk.
    ASSERT_EQ(capture["uploads"].size(), upload.files.size() + 1);
    EXPECT_EQ(capture["uploads"].back(),
              nlohmann::json::array({udid + (c.snapshot ? "/Snapshot/" : "/") + "ff/generated", kGenerated}));
  }
}

Expected<Value, LinkError> product_type(const link::UsbmuxdProvider& provider) {
  return on_lockdown<Expected<Value, LinkError>>(
      provider, [](link::LockdownClient& client) { return link::get_value(client, "ProductType", std::nullopt); });
}

// Writes the length as given, high byte first, without looking at the body, so a frame can
// announce more than it carries. A length of 5 gives the bytes 00 00 00 05.
Bytes be32_then(std::uint32_t length, std::string_view body) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  for (char c : body) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

TEST(PhoneSimFaults, MalformedAnswersSilenceAndThePulledCableReachTheClient) {
  Sim s;
  std::uint32_t id = s.sim->attach(phone_spec("UDID-F"));
  auto provider = provider_of(*s.sim, id, "UDID-F");

  // usbmuxd: a header announcing 4 GiB, and a body that is no property list.
  s.sim->set_usbmuxd_raw_answer("ListDevices", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  // The header is correct here: 24 is the 16 header bytes plus the 8 of the text. The failure
  // therefore has to come from parsing the body, which is why a Plist error is expected.
  Bytes not_plist{24, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 'n', 'o', 't', ' ', 'x', 'm', 'l', '!'};
  s.sim->set_usbmuxd_raw_answer("ReadBUID", not_plist);
  EXPECT_FALSE((on_channel<Expected<std::vector<link::UsbmuxdDevice>, LinkError>>(
      *s.sim, [](link::UsbmuxdChannel c) { return link::list_devices(std::move(c)); })));
  LinkError buid = error_of(on_channel<Expected<std::string, LinkError>>(
      *s.sim, [](link::UsbmuxdChannel c) { return link::read_buid(std::move(c)); }));
  EXPECT_TRUE(buid.is<LinkError::Plist>()) << buid.text();

  // Lockdown: a huge announced length, then a frame whose body is no property list.
  s.sim->with_phone(id, [](PhoneSpec& p) { p.lockdown_raw_answers["GetValue"] = be32_then(0xFFFFFFF0, ""); });
  EXPECT_FALSE(product_type(provider));
  // Replaces the answer set before. The length matches the five characters this time, so the
  // client reads a whole frame and fails on its content.
  s.sim->with_phone(id, [](PhoneSpec& p) { p.lockdown_raw_answers["GetValue"] = be32_then(5, "<nope"); });
  LinkError garbled = error_of(product_type(provider));
  EXPECT_TRUE(garbled.is<LinkError::Plist>()) << garbled.text();

  // The cable out after 10 bytes of the answer: the client sees the stream end mid-message and the
  // phone leaves the list.
  s.sim->with_phone(id, [](PhoneSpec& p) {
    // The prepared answer has to go first, so that the phone sends a genuine one. The cut after 10
    // bytes then leaves the client with the 4 length bytes and 6 bytes of the body.
    p.lockdown_raw_answers.clear();
    p.cable_out_after = 10;
  });
  LinkError pulled = error_of(product_type(provider));
  EXPECT_TRUE(pulled.is<LinkError::Socket>()) << pulled.text();
  s.sim->set_usbmuxd_raw_answer("ListDevices", {});
  s.sim->set_usbmuxd_raw_answer("ReadBUID", {});

  // A silent phone answers nothing until its cable comes out.
  std::uint32_t quiet = s.sim->attach(phone_spec("UDID-Q"));
  s.sim->with_phone(quiet, [](PhoneSpec& p) { p.silent_from = "GetValue"; });
  // A second thread is needed because the request below blocks until the cable is out. It waits
  // until the phone has logged the request, so the detach cannot come before the client has asked.
  std::thread pull([&] {
    while (s.sim->log(quiet).lockdown_requests.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves the client a moment to be waiting for its answer, so that the detach interrupts a
    // read already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.sim->detach(quiet);
  });
  LinkError silence = error_of(product_type(provider_of(*s.sim, quiet, "UDID-Q")));
  // Joined before the checks and before `quiet` and `s`, which the thread uses, go out of scope;
  // destroying a std::thread that is still joinable would end the program.
  pull.join();
  EXPECT_TRUE(silence.is<LinkError::Socket>()) << silence.text();
}

}  // namespace
}  // namespace tarnik::phone_sim
