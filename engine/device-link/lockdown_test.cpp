/*
 * Runs the lockdown client and pairing against a phone played by a Python child process, and tests
 * the parts that need no peer directly. PhonePeer starts the child for a named scenario and puts
 * the near end of its socket into a LockdownClient; a test then runs one operation, calls finish
 * and compares a short text with the expected one. Results are flattened to strings so that values
 * and errors fit in one table. The child reports its own checks through its exit code and leaves
 * the Pair request in a temporary directory, where sent_record finds it.
 */
#include "engine/device-link/lockdown.hpp"
#include "engine/device-link/lockdown_pairing.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>

#include "engine/core/async/memory_stream.hpp"
#include "engine/core/encoding.hpp"
#include "tests/support/link_errors.hpp"
#include "tests/support/pairing_fixture.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::link {
namespace {

using core::plist::Dictionary;
using core::plist::Value;
using test_support::pairing_fixture;
using test_support::run_task;
using test_support::unexpected_text;

// What an operation gave, as a short text: a value's string, or "port N tls|plain".
using LockdownOperation = std::function<Task<Expected<std::string, LinkError>>(LockdownClient&, const PairingFile&)>;

// Arrays and dictionaries are told by kind and size alone, enough to show that the value's type
// survived the exchange.
std::string summary(const Value& value) {
  if (const std::string* text = value.string()) return *text;
  if (const auto* array = value.array()) return "array of " + std::to_string(array->size());
  if (const auto* dictionary = value.dictionary()) return "dictionary of " + std::to_string(dictionary->size());
  return "another value";
}

Task<Expected<std::string, LinkError>> value_of(LockdownClient& client, std::optional<std::string> key,
                                                std::optional<std::string> domain) {
  CO_TRY(auto value, co_await get_value(client, std::move(key), std::move(domain)));
  co_return summary(value);
}

// Not a coroutine: it only hands on the task of value_of. The unnamed parameter is there to fit
// LockdownOperation.
Task<Expected<std::string, LinkError>> product_type(LockdownClient& client, const PairingFile&) {
  return value_of(client, "ProductType", std::nullopt);
}

// No key at all, so the request must carry Domain and leave Key out.
Task<Expected<std::string, LinkError>> backup_domain(LockdownClient& client, const PairingFile&) {
  return value_of(client, std::nullopt, "com.apple.mobile.backup");
}

// Shows that a refusal leaves the connection usable: the second question goes over the same stream
// and must get its value.
Task<Expected<std::string, LinkError>> refused_then_asked_again(LockdownClient& client, const PairingFile&) {
  auto refused = co_await get_value(client, "ProductType", std::nullopt);
  if (refused || !refused.error().is<LinkError::GetProhibited>())
    co_return unexpected(LinkError::unexpected_response("the first answer was not GetProhibited"));
  co_return co_await value_of(client, "ProductType", std::nullopt);
}

// A session, then a request inside it.
Task<Expected<std::string, LinkError>> session(LockdownClient& client, const PairingFile& pairing) {
  CO_TRY_VOID(co_await start_session(client, pairing));
  // Asked after the handshake, so an answer here means that requests really pass through the TLS
  // stream.
  co_return co_await value_of(client, "DeviceName", std::nullopt);
}

Task<Expected<std::string, LinkError>> service(LockdownClient& client, const PairingFile& pairing) {
  // Runs without a session, so the request and its answer are checked on a plain connection.
  CO_TRY(auto started, co_await start_service(client, kBackupServiceName, pairing));
  co_return "port " + std::to_string(started.port) + (started.tls ? " tls" : " plain");
}

struct LockdownCase {
  const char* scenario;  // in lockdown_peer.py
  LockdownOperation run;
  std::string result;    // the summary, or the error's text
  bool keeps_stream = true;
  // Compared only when set. Socket errors share one display text, so the kind is what tells an
  // early end of stream from another failure.
  std::optional<core::IoError::Kind> socket_kind = std::nullopt;
};

// lockdown_peer.py playing the phone at the far end of a socket pair, and a client at the near end.
struct PhonePeer {
  explicit PhonePeer(const char* scenario)
      : peer({"/usr/bin/python3", "lockdown_peer.py", scenario, pairing_fixture().device_pem.string(),
              pairing_fixture().phone_key.string(), pairing_fixture().phone_public.string(), out.path.string()}) {
    // Without a socket the client keeps no stream; the tests assert on the stream right after
    // construction and so stop there.
    if (peer.socket() < 0) return;
    asio::local::stream_protocol::socket socket(context);
    // The asio socket owns the descriptor from here on and closes it when the stream is dropped.
    socket.assign(asio::local::stream_protocol(), peer.take_socket());
    client.connection.put_stream(core::async::unix_stream(std::move(socket)));
  }
  // Closes the host's end and gives the peer's exit code.
  int finish() {
    // Closes before waiting: a peer that reads to the end of the stream, to see that nothing more
    // was written, would otherwise keep waiting and so would this side.
    client.connection.take_stream().reset();
    return peer.wait();
  }

  // Declared before `peer`, whose arguments use out.path; members are initialised in the order of
  // declaration.
  test_support::TempDir out;
  test_support::PeerProcess peer;
  // Declared before `client`, so that it is destroyed after the client's stream, which runs on it.
  asio::io_context context;
  LockdownClient client{DeviceConnection("tarnik-import", nullptr)};
};

// Each case runs one operation against lockdown_peer.py playing the phone over a socket pair; the
// peer checks every request the host wrote (with plistlib), and that it wrote nothing else.
TEST(Lockdown, AgainstAPhonePlayedByPlistlib) {
  const std::string socket_failed = "device socket io failed";
  // The two limit rows stand on either side of the boundary: 16777217 bytes is refused from the
  // length alone and costs the stream, while an answer at the limit is accepted, read, and fails
  // only because it ends early. The service rows cover the port in the same way, as negative, of
  // another type, absent and too large, and an EnableServiceSSL that is an integer counts as
  // plain.
  const LockdownCase cases[] = {
      {"get-value", product_type, "iPhone14,2"},
      {"get-value-binary", product_type, "array of 2"},
      {"get-value-domain", backup_domain, "dictionary of 1"},
      {"get-value-no-value", product_type, unexpected_text("missing Value in GetValue response")},
      {"error-then-value", refused_then_asked_again, "iPhone14,2"},
      {"empty-body", product_type, "io on plist"},
      {"array", product_type, "io on plist"},
      {"cut-in-body", product_type, socket_failed, true, core::IoError::Kind::UnexpectedEof},
      {"over-limit", product_type,
       unexpected_text("a lockdown answer claimed 16777217 bytes, more than the 16777216 allowed"), false},
      {"at-limit-cut", product_type, socket_failed, true, core::IoError::Kind::UnexpectedEof},
      {"session", session, "A phone"},
      {"session-version-refused", session, unexpected_text("missing EnableSessionSSL in StartSession response")},
      {"session-ssl-false", session, unexpected_text("EnableSessionSSL is false in StartSession response")},
      {"session-refused", session, "device does not have pairing file"},
      {"service", service, "port 49152 tls"},
      {"service-plain", service, "port 62078 plain"},
      {"service-ssl-integer", service, "port 1 plain"},
      {"service-negative-port", service, unexpected_text("Port is not an unsigned integer in StartService response")},
      {"service-port-string", service, unexpected_text("missing Port in StartService response")},
      {"service-no-port", service, unexpected_text("missing Port in StartService response")},
      {"service-port-over", service, unexpected_text("Port is out of range in StartService response")},
      {"service-port-huge", service, unexpected_text("Port is out of range in StartService response")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    PhonePeer phone(c.scenario);
    ASSERT_TRUE(phone.client.connection.stream());
    PairingFile pairing = pairing_fixture().pairing();
    // Set for this scenario alone. The bag ends in a zero byte, which would be lost if it were
    // handled as a C string somewhere on the way.
    if (std::string_view(c.scenario) == "service") pairing.escrow_bag = std::vector<std::uint8_t>{'E', 'S', 'C', 'R', 'O', 'W', 0};
    auto result = run_task(phone.context, c.run(phone.client, pairing));
    // Has to come before finish, which takes the stream out of the connection.
    EXPECT_EQ(bool(phone.client.connection.stream()), c.keeps_stream);
    // A check that failed on the peer's side shows only here, as an exit code other than 0.
    EXPECT_EQ(phone.finish(), 0);

    EXPECT_EQ(result ? *result : result.error().text(), c.result);
    if (c.socket_kind) {
      // An assertion, since the next line dereferences what get returns for Socket.
      ASSERT_TRUE(!result && result.error().is<LinkError::Socket>());
      EXPECT_EQ(result.error().get<LinkError::Socket>()->error.kind(), *c.socket_kind);
    }
  }
}

Dictionary answer(std::initializer_list<std::pair<const char*, Value>> entries) {
  Dictionary out;
  for (const auto& [key, value] : entries) out.insert(key, value);
  return out;
}

// Calls lockdown_answer_error on dictionaries built by hand, so no connection is involved.
TEST(Lockdown, ErrorAnswers) {
  // The path at the end shows that the phrase is searched for and need not be the whole text.
  const std::string device_map = "There is no matching entry in the device map for /Developer.dmg";
  struct Case {
    Dictionary answer;
    std::string text;  // the LinkError's display text
    std::string carried = "";  // the InternalError's detail or the UnknownDeviceError's text
  };
  // The rows come in groups: InternalError with and without a usable DetailedError, numeric errors
  // with and without a usable ErrorString, values of a wrong type, then names. Pairs that nearly
  // match mark the edges: "getprohibited" is unknown because case counts, and "Developer mode is
  // not enabled" is unknown because its full stop is missing.
  const Case cases[] = {
      {answer({{"Error", "GetProhibited"}}), "this request was prohibited"},
      {answer({{"Error", "InternalError"}}), "internal error", "No context"},
      {answer({{"Error", "InternalError"}, {"DetailedError", "disk full"}}), "internal error", "disk full"},
      {answer({{"Error", "InternalError"}, {"DetailedError", 7}}), "internal error", "No context"},
      {answer({{"Error", "InternalError"}, {"DetailedError", device_map}}), "image not mounted"},
      {answer({{"Error", 5}}), "unknown error `5` returned from device", "5"},
      {answer({{"Error", -17}}), "unknown error `-17` returned from device", "-17"},
      {answer({{"Error", 5}, {"ErrorString", "DeviceLocked"}}), "device locked"},
      {answer({{"Error", 5}, {"ErrorString", 6}}), "unknown error `5` returned from device", "5"},
      {answer({{"Error", true}}), "unexpected response from device: error value is not a string or integer"},
      {answer({{"Error", Value(core::plist::Data{1})}}),
       "unexpected response from device: error value is not a string or integer"},
      {answer({{"Error", "Nope"}, {"ErrorDescription", "it went wrong"}}),
       "unknown error `Nope (it went wrong)` returned from device", "Nope (it went wrong)"},
      {answer({{"Error", "Nope"}, {"ErrorDescription", 3}}), "unknown error `Nope` returned from device", "Nope"},
      {answer({{"Error", "getprohibited"}}), "unknown error `getprohibited` returned from device", "getprohibited"},
      {answer({{"Error", "before Developer mode is not enabled. after"}}), "Developer mode is not enabled"},
      {answer({{"Error", "Developer mode is not enabled"}}),
       "unknown error `Developer mode is not enabled` returned from device", "Developer mode is not enabled"},
      {answer({{"Error", "x NSDebugDescription=Canceled by user. y"}}), "canceled by user"},
      {answer({{"Error", "InvalidHostID"}}), "device does not have pairing file"},
      {answer({{"Error", "SessionInactive"}}), "no SSL session is active"},
      {answer({{"Error", "MalformedCommand"}}), "malformed command"},
      {answer({{"Error", "UserDeniedPairing"}}), "user denied pairing trust"},
      {answer({{"Error", "PasswordProtected"}}), "device is locked"},
      {answer({{"Error", "UnsupportedWatchKey"}}), "unsupported watch key"},
      {answer({{"Error", "PairingDialogResponsePending"}}), "pairing trust dialog pending"},
      {answer({{"Error", "DeviceLocked"}}), "device locked"},
  };
  for (const auto& c : cases) {
    auto error = lockdown_answer_error(c.answer);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->text(), c.text);
    // The display text of an InternalError leaves the detail out, so it is compared on its own.
    if (const auto* internal = error->get<LinkError::InternalError>()) {
      EXPECT_EQ(internal->detail, c.carried);
    }
    if (const auto* unknown = error->get<LinkError::UnknownDeviceError>()) {
      EXPECT_EQ(unknown->error, c.carried);
    }
  }
  // ErrorString alone is no refusal; only the key "Error" makes an answer one.
  EXPECT_FALSE(lockdown_answer_error(answer({{"Value", "x"}, {"ErrorString", "DeviceLocked"}})));
}

// Runs each operation even after the one before it has failed, and keeps only success or error, so
// that results of different types fit in one vector.
Task<std::vector<Expected<void, LinkError>>> every_operation(LockdownClient& client, const PairingFile& pairing) {
  std::vector<Expected<void, LinkError>> results;
  // An empty request is enough, because the stream is looked up before the body is built.
  auto written = co_await write_xml_plist(client.connection, Dictionary());
  results.push_back(written);
  auto read = co_await read_plist_answer(client.connection);
  results.push_back(read ? Expected<void, LinkError>() : unexpected(std::move(read).error()));
  auto value = co_await get_value(client, "ProductType", std::nullopt);
  results.push_back(value ? Expected<void, LinkError>() : unexpected(std::move(value).error()));
  results.push_back(co_await start_session(client, pairing));
  auto service = co_await start_service(client, kBackupServiceName, pairing);
  results.push_back(service ? Expected<void, LinkError>() : unexpected(std::move(service).error()));
  co_return results;
}

// With a null stream each operation must stop at its stream lookup, so neither a peer nor an
// io_context is needed.
TEST(Lockdown, NoStreamNoRequest) {
  LockdownClient client{DeviceConnection("tarnik-import", nullptr)};
  PairingFile pairing = pairing_fixture().pairing();
  for (const auto& result : run_task(every_operation(client, pairing))) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<LinkError::NoEstablishedConnection>()) << result.error().text();
  }
}

TEST(Lockdown, RequestTextThatIsNotUtf8) {
  auto memory = std::make_unique<core::async::MemoryStream>(std::span<const std::uint8_t>());
  // The connection takes ownership of the stream; this pointer stays valid as long as `connection`
  // keeps it, which covers the last check.
  auto* written = memory.get();
  DeviceConnection connection("tarnik-import", std::move(memory));
  Dictionary request;
  request.insert("Label", Value("tarnik-import"));
  // The byte 0xff cannot occur in UTF-8. The valid Label beside it shows that the check looks past
  // the first entry.
  request.insert("Key", Value(std::string("Name\xff")));
  auto result = run_task(write_xml_plist(connection, request));
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<LinkError::Utf8>());
  EXPECT_EQ(result.error().get<LinkError::Utf8>()->bytes, (std::vector<std::uint8_t>{'N', 'a', 'm', 'e', 0xff}));
  // Not even the length prefix may go out, or the peer would wait for a body that never comes.
  EXPECT_TRUE(written->written().empty());
}

// The whole service start runs against the simulated phone; here only its first step's failure.
TEST(Lockdown, BackupServiceWithoutTheDaemon) {
  test_support::TempDir dir;
  PairingFile pairing = pairing_fixture().pairing();
  // The directory is new and holds no file called "none", so connecting to the socket fails with
  // NotFound; the device's identifiers do not come into play.
  auto link = run_task(start_backup_service(UsbmuxdEndpoint{UsbmuxdEndpoint::UnixSocket{(dir.path / "none").string()}},
                                            "00008030-ab", 7, pairing));
  ASSERT_FALSE(link);
  ASSERT_TRUE(link.error().is<LinkError::Socket>()) << link.error().text();
  EXPECT_EQ(link.error().get<LinkError::Socket>()->error.kind(), core::IoError::Kind::NotFound);
}

using test_support::Bytes;

// Owned copies, because std::span has no comparison of its own.
Bytes bytes_of(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The PairRecord of the first Pair request the peer saw.
Dictionary sent_record(const test_support::TempDir& out) {
  // The peer writes this file into the directory it was given, so it is read after finish has
  // waited for the peer. An unreadable file gives an empty record, and the lookups in it then find
  // nothing.
  auto request = core::plist::read(test_support::read_file(out.path / "pair-request.plist"));
  if (!request || !request->dictionary() || !request->dictionary()->find("PairRecord")) return {};
  // Returned as a copy, as the parsed request ends with this function.
  return *request->dictionary()->find("PairRecord")->dictionary();
}

// Empty for a missing entry and for one that is not data. The view refers to the value's bytes, so
// the record must outlive it.
std::string_view text_of(const Value* value) {
  if (value == nullptr || value->data() == nullptr) return {};
  return {reinterpret_cast<const char*>(value->data()->data()), value->data()->size()};
}

TEST(LockdownPairing, AgainstAPhonePlayedByPlistlib) {
  struct Case {
    const char* scenario;
    std::string result;                     // "paired", or the failure's text
    // Nothing here means that the record must come back without a bag, as when the phone sent a
    // string instead of data.
    std::optional<Bytes> escrow_bag = std::nullopt;
    // Only the row with an unusable phone key sets this to false: that failure arises on the host,
    // from making the certificates.
    bool link_failure = true;               // a LinkError rather than the certificates' failure
  };
  const Case cases[] = {
      {"pair", "paired", Bytes{'B', 'A', 'G', 0}},
      {"pair-no-escrow", "paired"},
      {"pair-escrow-string", "paired"},
      {"pair-denied", "user denied pairing trust"},
      {"pair-locked", "device is locked"},
      {"pair-key-string", unexpected_text("missing DevicePublicKey data in pair response")},
      {"pair-wifi-data", unexpected_text("missing WiFiAddress string in pair response")},
      {"pair-key-not-a-key", "the phone's key holds no PEM block", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    PhonePeer phone(c.scenario);
    ASSERT_TRUE(phone.client.connection.stream());
    // Waits 50 ms after a pending answer instead of the default 1000, so repeated asking does not
    // slow the test.
    auto paired = run_task(phone.context, pair_on(phone.client, "HOST-ID", "SYSTEM-BUID", std::chrono::milliseconds(50)));
    EXPECT_EQ(phone.finish(), 0);
    EXPECT_EQ(paired ? "paired" : paired.error().text(), c.result);
    if (!paired) {
      EXPECT_EQ(!paired.error().is<LinkError::Certificate>(), c.link_failure);
      continue;
    }
    // The record holds what was sent.
    Dictionary sent = sent_record(phone.out);
    // Certificates were sent as PEM but are kept as DER in the pairing file, so the sent text is
    // decoded before comparing.
    EXPECT_EQ(paired->device_certificate, test_support::der_of_pem(text_of(sent.find("DeviceCertificate"))));
    EXPECT_EQ(paired->root_certificate, test_support::der_of_pem(text_of(sent.find("RootCertificate"))));
    EXPECT_EQ(paired->host_certificate, paired->root_certificate);
    // Private keys are compared as sent, without decoding. HostPrivateKey was not part of the
    // request, so the host key is held against the sent RootPrivateKey.
    EXPECT_EQ(bytes_of(paired->host_private_key.span()), bytes_of(core::as_bytes(text_of(sent.find("RootPrivateKey")))));
    EXPECT_EQ(bytes_of(paired->root_private_key.span()), bytes_of(paired->host_private_key.span()));
    EXPECT_EQ(paired->host_id, "HOST-ID");
    EXPECT_EQ(paired->system_buid, "SYSTEM-BUID");
    EXPECT_EQ(paired->wifi_mac_address, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(paired->escrow_bag, c.escrow_bag);
    // Nothing in the exchange adds a UDID to the record, so the field stays empty for the caller
    // to fill.
    EXPECT_EQ(paired->udid, std::nullopt);
  }
}

TEST(LockdownPairing, Unpair) {
  // An empty result text stands for success; the second scenario expects the text of
  // InvalidHostID.
  for (const auto& [scenario, result] : {std::pair<const char*, std::string>{"unpair", ""},
                                         {"unpair-unknown", "device does not have pairing file"}}) {
    SCOPED_TRACE(scenario);
    PhonePeer phone(scenario);
    ASSERT_TRUE(phone.client.connection.stream());
    auto done = run_task(phone.context, unpair_on(phone.client, "HOST-ID"));
    // Waits for the peer before the outcome is compared, so its checks on the Unpair request count
    // in both scenarios.
    EXPECT_EQ(phone.finish(), 0);
    EXPECT_EQ(done ? "" : done.error().text(), result);
  }
}

}  // namespace
}  // namespace tarnik::link
