#include "engine/device-link/usbmuxd.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "engine/core/async/memory_stream.hpp"
#include "engine/core/bytes.hpp"
#include "engine/core/encoding.hpp"
#include "engine/device-link/device_provider.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::link {
namespace {

using core::async::ByteStream;
using core::async::MemoryStream;
using core::plist::Data;
using test_support::error_of;
using test_support::run_task;

std::string shown(const ConnectionKind& kind) {
  if (std::holds_alternative<ConnectionKind::Usb>(kind.kind)) return "usb";
  if (const auto* network = std::get_if<ConnectionKind::Network>(&kind.kind)) return "network " + network->address.to_string();
  return "unknown " + std::get<ConnectionKind::Unknown>(kind.kind).text;
}

std::string shown(const std::vector<UsbmuxdDevice>& devices) {
  std::string out = "devices:";
  for (const auto& d : devices) out += " [" + std::to_string(d.device_id) + " " + d.udid + " " + shown(d.connection) + "]";
  return out;
}

std::string shown(const std::string& buid) { return "buid " + buid; }

std::string shown(const PairingFile& r) {
  auto key = r.host_private_key.span();
  return "record " + core::hex_encode(r.device_certificate) + " " + std::string(key.begin(), key.end()) + " " +
         r.system_buid + " " + r.host_id + " " + r.wifi_mac_address + (r.escrow_bag ? " bag" : "") + (r.udid ? " udid" : "");
}

std::string shown(const std::optional<PairingFile>& r) { return r ? shown(*r) : "no record"; }

// What a call came to, as one line a case can state: "error <variant index>: <display text>", or
// what the call gave.
template <class T>
std::string outcome(const Expected<T, LinkError>& result) {
  if (!result) return "error " + std::to_string(result.error().index()) + ": " + result.error().text();
  if constexpr (std::is_void_v<T>) return "done";
  else return shown(*result);
}

// The scripted daemon (usbmuxd_peer.py) listening on a Unix path or a loopback TCP port; the test
// names each scenario before it makes the request the scenario expects.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(bool tcp)
      : peer_(tcp ? std::vector<std::string>{"/usr/bin/python3",
                                             test_support::source_file("engine/device-link/usbmuxd_peer.py"), "tcp"}
                  : std::vector<std::string>{"/usr/bin/python3",
                                             test_support::source_file("engine/device-link/usbmuxd_peer.py"), "unix",
                                             (dir_.path / "usbmuxd").string()}) {
    std::string ready = line();
    if (!ready.starts_with("ready ")) return;
    auto port = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
    if (tcp) endpoint_ = {UsbmuxdEndpoint::TcpSocket{{asio::ip::address_v4::loopback(), port}}};
    else endpoint_ = {UsbmuxdEndpoint::UnixSocket{(dir_.path / "usbmuxd").string()}};
  }

  const std::optional<UsbmuxdEndpoint>& endpoint() const { return endpoint_; }

  void expect(const std::string& scenario, std::uint32_t tag) {
    std::string order = scenario + " " + std::to_string(tag) + "\n";
    ASSERT_EQ(::write(peer_.socket(), order.data(), order.size()), static_cast<ssize_t>(order.size()));
  }
  // "ok", or what the daemon found wrong with the request or the client's close.
  std::string verdict() { return line(); }

 private:
  std::string line() {
    std::string text;
    char c;
    while (::read(peer_.socket(), &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

  test_support::TempDir dir_;
  test_support::PeerProcess peer_;
  std::optional<UsbmuxdEndpoint> endpoint_;
};

using Request = std::function<core::async::Task<std::string>(UsbmuxdEndpoint)>;

// A request of the device backend: on a channel of its own, with tag 0.
template <class Call>
Request backend(Call call) {
  return [call](UsbmuxdEndpoint endpoint) -> core::async::Task<std::string> {
    auto channel = co_await open_usbmuxd_socket(std::move(endpoint), kBackendTag);
    if (!channel) co_return "open failed: " + channel.error().text();
    auto result = co_await call(std::move(*channel));
    co_return outcome(result);
  };
}

const std::uint32_t kDeviceId = 7;

UsbmuxdProvider provider_at(UsbmuxdEndpoint endpoint) {
  return UsbmuxdProvider(std::move(endpoint), kDeviceId, "00008030-A", kDeviceId, "tarnik-import");
}

// Connects through a provider, then says "ping" to the phone's port and reads its answer.
core::async::Task<std::string> connect_and_ping(UsbmuxdEndpoint endpoint, std::uint16_t port) {
  UsbmuxdProvider provider = provider_at(std::move(endpoint));
  auto connection = co_await provider.connect_port(port);
  if (!connection) co_return "error " + std::to_string(connection.error().index()) + ": " + connection.error().text();
  if (connection->label() != "tarnik-import" || connection->udid()) co_return "wrong label or udid";
  ByteStream& stream = **connection->stream();
  const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
  auto written = co_await core::async::write_all(stream, ping);
  std::uint8_t pong[4];
  auto read = co_await core::async::read_exact(stream, pong);
  co_return written && read ? "connected " + std::string(pong, pong + 4) : "the stream failed";
}

core::async::Task<std::string> provider_record(UsbmuxdEndpoint endpoint) {
  UsbmuxdProvider provider = provider_at(std::move(endpoint));
  auto record = co_await provider.get_pairing_file();
  co_return "provider " + outcome(record);
}

struct DaemonCase {
  const char* scenario;  // in usbmuxd_peer.py
  std::uint32_t tag;     // the tag the request carries
  Request request;
  std::string outcome;
};

std::string unexpected_text(const std::string& what) { return "error 11: unexpected response from device: " + what; }

std::vector<DaemonCase> daemon_cases() {
  Request list = backend([](UsbmuxdChannel c) { return list_devices(std::move(c)); });
  Request buid = backend([](UsbmuxdChannel c) { return read_buid(std::move(c)); });
  Request record = backend([](UsbmuxdChannel c) { return read_pair_record(std::move(c), "00008030-A"); });
  Request record_if_any = backend([](UsbmuxdChannel c) { return read_pair_record_if_any(std::move(c), "00008030-A"); });
  Request save = backend([](UsbmuxdChannel c) {
    PairingFile file{{{0x30, 0x00}, core::SecureBytes(core::as_bytes("-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----")),
                      {0x30, 0x00}, core::SecureBytes(core::as_bytes("root")), {0x30, 0x00}, "BUID", "HOST", Data{1}, "mac", "udid"}};
    return save_pair_record(std::move(c), "00008030-A", std::move(*pair_record_to_xml(file)));
  });
  Request remove = backend([](UsbmuxdChannel c) { return delete_pair_record(std::move(c), "00008030-A"); });
  Request connect_lockdown = [](UsbmuxdEndpoint e) { return connect_and_ping(std::move(e), kLockdownPort); };
  Request connect_port_1 = [](UsbmuxdEndpoint e) -> core::async::Task<std::string> {
    UsbmuxdProvider provider(std::move(e), 3, "x", 9, "tarnik-import");  // tag 3, device 9
    auto connection = co_await provider.connect_port(1);
    co_return connection ? "connected" : connection.error().text();
  };
  Request from_provider = provider_record;

  const std::string plist_error = "error 5: io on plist", socket_error = "error 0: device socket io failed";
  return {
      {"list-empty", 0, list, "devices:"},
      {"list-odd-header", 0, list, "devices:"},
      {"list-binary", 0, list, "devices: [3 00008030-A usb]"},
      {"list-mixed", 0, list,
       "devices: [3 00008030-A usb] [5 00008030-C network 10.0.0.7] [6 00008030-D unknown Network 17] "
       "[8 00008030-F unknown Bluetooth]"},
      {"list-no-device-list", 0, list, plist_error},
      {"list-entry-not-a-dictionary", 0, list, plist_error},
      {"list-id-out-of-range", 0, list, plist_error},
      {"list-id-negative", 0, list, plist_error},
      {"list-serial-as-data", 0, list, plist_error},
      {"list-address-as-string", 0, list, plist_error},
      {"list-top-array", 0, list, plist_error},
      {"list-not-a-plist", 0, list, plist_error},
      {"list-empty-body", 0, list, plist_error},
      {"list-length-0", 0, list, unexpected_text("usbmuxd answer length 0 is outside 16 to 16777216")},
      {"list-length-15", 0, list, unexpected_text("usbmuxd answer length 15 is outside 16 to 16777216")},
      {"list-length-over", 0, list, unexpected_text("usbmuxd answer length 16777217 is outside 16 to 16777216")},
      {"list-length-max", 0, list, unexpected_text("usbmuxd answer length 4294967295 is outside 16 to 16777216")},
      {"list-cut-body", 0, list, socket_error},
      {"list-cut-header", 0, list, socket_error},
      {"list-closed", 0, list, socket_error},
      {"buid", 0, buid, "buid 104F06B6-0EFD-2064-26BF-35FFF8C6CD33"},
      {"buid-data", 0, buid, unexpected_text("missing BUID string in ReadBUID response")},
      {"record", 0, record, "record 3003020101 host key BUID-1 HOST-1 aa:bb:cc:dd:ee:ff"},
      {"record-absent", 0, record, unexpected_text("missing PairRecordData in pair record response")},
      {"record-string", 0, record, unexpected_text("missing PairRecordData in pair record response")},
      {"record-unreadable", 0, record, unexpected_text("failed to parse raw pairing file from bytes")},
      {"record", 0, record_if_any, "record 3003020101 host key BUID-1 HOST-1 aa:bb:cc:dd:ee:ff"},
      {"record-absent", 0, record_if_any, "no record"},
      {"record-unreadable", 0, record_if_any, "no record"},
      {"record-closed", 0, record_if_any, socket_error},
      {"record", kDeviceId, from_provider, "provider record 3003020101 host key BUID-1 HOST-1 aa:bb:cc:dd:ee:ff"},
      {"record-absent", kDeviceId, from_provider,
       "provider " + unexpected_text("missing PairRecordData in pair record response")},
      {"save", 0, save, "done"},
      {"save-refused", 0, save, unexpected_text("SavePairRecord did not return success")},
      {"delete", 0, remove, "done"},
      {"delete-absent", 0, remove, unexpected_text("DeletePairRecord did not return success")},
      {"delete-no-number", 0, remove, unexpected_text("DeletePairRecord did not return success")},
      {"delete-number-text", 0, remove, unexpected_text("DeletePairRecord did not return success")},
      {"connect", kDeviceId, connect_lockdown, "connected pong"},
      {"connect-1", kDeviceId, connect_lockdown, "error 36: bad command"},
      {"connect-2", kDeviceId, connect_lockdown, "error 36: bad device"},
      {"connect-3", kDeviceId, connect_lockdown, "error 36: device refused connection"},
      {"connect-4", kDeviceId, connect_lockdown, unexpected_text("unknown usbmuxd connect error code")},
      {"connect-6", kDeviceId, connect_lockdown, "error 36: usb bad version"},
      {"connect-negative", kDeviceId, connect_lockdown, unexpected_text("unknown usbmuxd connect error code")},
      {"connect-number-text", kDeviceId, connect_lockdown, unexpected_text("missing Number field in usbmuxd connect response")},
      {"connect-no-number", kDeviceId, connect_lockdown, unexpected_text("missing Number field in usbmuxd connect response")},
      {"connect-port-1", 3, connect_port_1, "bad device"},
  };
}

// Every case against the scripted daemon, on a Unix path and on loopback TCP. The daemon checks each
// request (header, XML declaration and document type, keys in order with their types) and that the
// client closed its connection after the answer, also when it refused the answer's length unread.
TEST(Usbmuxd, RequestsAndAnswersAgainstAScriptedDaemon) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "Unix");
    ScriptedDaemon daemon(tcp);
    ASSERT_TRUE(daemon.endpoint());
    for (const auto& c : daemon_cases()) {
      SCOPED_TRACE(c.scenario);
      daemon.expect(c.scenario, c.tag);
      EXPECT_EQ(run_task(c.request(*daemon.endpoint())), c.outcome);
      EXPECT_EQ(daemon.verdict(), "ok");
    }
  }
}

TEST(Usbmuxd, NothingListeningIsASocketError) {
  test_support::TempDir dir;
  for (UsbmuxdEndpoint endpoint : {UsbmuxdEndpoint{UsbmuxdEndpoint::UnixSocket{(dir.path / "none").string()}},
                                   UsbmuxdEndpoint{UsbmuxdEndpoint::UnixSocket{std::string(200, 'x')}}}) {
    auto channel = run_task(open_usbmuxd_socket(endpoint, 0));
    EXPECT_TRUE(error_of(channel).is<LinkError::Socket>());
  }
}

// A stream over a MemoryStream that the test keeps, so the test still sees it after the channel
// dropped its stream.
class Borrowed final : public ByteStream {
 public:
  explicit Borrowed(MemoryStream& memory) : memory_(memory) {}
  core::async::Task<Expected<std::size_t, core::IoError>> read_some(std::span<std::uint8_t> buffer) override {
    return memory_.read_some(buffer);
  }
  core::async::Task<Expected<std::size_t, core::IoError>> write_some(std::span<const std::uint8_t> bytes) override {
    return memory_.write_some(bytes);
  }
  core::async::Task<Expected<void, core::IoError>> flush() override { return memory_.flush(); }
  core::async::Task<Expected<void, core::IoError>> shutdown() override { return memory_.shutdown(); }

 private:
  MemoryStream& memory_;
};

std::vector<std::uint8_t> header(std::uint32_t length) {
  std::vector<std::uint8_t> bytes(16 + 64, 'x');
  core::write_le(bytes.data(), length);
  return bytes;
}

// The answer's length is judged from its header alone: a refused one leaves the body unread and the
// channel without its socket.
TEST(UsbmuxdChannel, LengthsOutsideTheBoundsAreRefusedBeforeTheBody) {
  const std::uint32_t refused[] = {0, 1, 15, kMaxUsbmuxdPacket + 1, UINT32_MAX};
  for (std::uint32_t length : refused) {
    SCOPED_TRACE(length);
    auto input = header(length);
    MemoryStream memory(input);
    UsbmuxdChannel channel(std::make_unique<Borrowed>(memory), 0);
    LinkError error = error_of(run_task(channel.receive()));
    EXPECT_EQ(error.text(), "unexpected response from device: usbmuxd answer length " + std::to_string(length) +
                                " is outside 16 to 16777216");
    EXPECT_EQ(memory.position(), 16u);
    EXPECT_FALSE(channel.take_stream());
  }
  // At the bound the body is read, here until the input ends.
  auto input = header(kMaxUsbmuxdPacket);
  UsbmuxdChannel channel(std::make_unique<MemoryStream>(input), 0);
  EXPECT_TRUE(error_of(run_task(channel.receive())).is<LinkError::Socket>());
}

TEST(UsbmuxdChannel, AnAnswerArrivingInPiecesLargerThanOneBufferStep) {
  core::plist::Dictionary answer;
  answer.insert("BUID", "B");
  answer.insert("Padding", Data(200'000, 0x5A));
  auto body = *core::plist::write_binary(core::plist::Value(answer));
  std::vector<std::uint8_t> input(16 + body.size());
  core::write_le(input.data(), static_cast<std::uint32_t>(input.size()));
  std::copy(body.begin(), body.end(), input.begin() + 16);
  for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
    UsbmuxdChannel channel(std::make_unique<MemoryStream>(input, piece), 0);
    auto read = run_task(channel.receive());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, answer);
  }
}

TEST(Usbmuxd, NetworkAddressLayouts) {
  auto address = [](std::initializer_list<std::uint8_t> head, std::size_t size) {
    Data bytes(size, 0);
    std::copy(head.begin(), head.end(), bytes.begin());
    for (std::size_t i = 4; i < std::min<std::size_t>(size, 24); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
  };
  struct Case {
    Data bytes;
    std::string outcome;
  };
  const std::string ipv4 = "network 4.5.6.7", ipv6 = "network 809:a0b:c0d:e0f:1011:1213:1415:1617";
  const Case cases[] = {
      {address({16, 2}, 16), ipv4},
      {address({2, 0}, 16), ipv4},
      {address({2, 0}, 15), unexpected_text("IPv4 network address too short, expected 16 bytes")},
      {address({16, 2}, 8), unexpected_text("IPv4 network address too short, expected 16 bytes")},
      {address({16, 23}, 16), "unknown Network 17"},
      {address({16, 30}, 28), "unknown Network 1E"},
      {address({28, 30}, 28), ipv6},
      {address({30, 0}, 28), ipv6},
      {address({28, 30}, 27), unexpected_text("IPv6 network address too short, expected 28 bytes")},
      {address({28, 2}, 16), "unknown Network 02"},
      {address({0x0A, 0}, 28), "unknown Network 0A"},
      {address({2, 0}, 7), unexpected_text("network address too short, expected at least 8 bytes")},
      {Data{}, unexpected_text("network address too short, expected at least 8 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::hex_encode(c.bytes));
    EXPECT_EQ(outcome(network_connection(&c.bytes)), c.outcome);
  }
  EXPECT_EQ(error_of(network_connection(nullptr)).text(),
            "unexpected response from device: network device missing NetworkAddress field");
}

TEST(DeviceProvider, DebugFormsAndTheHeldRecord) {
  UsbmuxdEndpoint unix_socket{UsbmuxdEndpoint::UnixSocket{kUsbmuxdSocketPath}};
  EXPECT_EQ(debug_form(unix_socket), "UnixSocket(\"/var/run/usbmuxd\")");
  EXPECT_EQ(debug_form(UsbmuxdEndpoint{UsbmuxdEndpoint::TcpSocket{{asio::ip::make_address("127.0.0.1"), 27015}}}),
            "TcpSocket(127.0.0.1:27015)");
  EXPECT_EQ(debug_form(UsbmuxdEndpoint{UsbmuxdEndpoint::TcpSocket{{asio::ip::make_address("::1"), 27015}}}),
            "TcpSocket([::1]:27015)");

  // The held record is handed over at once: the endpoint leads nowhere.
  test_support::TempDir dir;
  UsbmuxdProvider usb(UsbmuxdEndpoint{UsbmuxdEndpoint::UnixSocket{(dir.path / "none").string()}}, 5, "00008030-A", 5,
                      "tarnik-import");
  PairingFile record{{{0x30}, core::SecureBytes(core::as_bytes("host secret")), {0x31}, core::SecureBytes(core::as_bytes("root secret")),
                      {0x32}, "BUID", "HOST", std::nullopt, "mac", std::nullopt}};
  MemProvider held(usb, clone_pairing_file(record));
  auto got = run_task(held.get_pairing_file());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == record);
  EXPECT_EQ(held.provider_label(), "tarnik-import");
  EXPECT_TRUE(error_of(run_task(held.connect_port(kLockdownPort))).is<LinkError::Socket>());

  std::string form;
  held.describe(form);
  EXPECT_EQ(form, "MemProvider { usb: UsbmuxdProvider { addr: UnixSocket(\"" + (dir.path / "none").string() +
                      "\"), tag: 5, udid: \"00008030-A\", device_id: 5, label: \"tarnik-import\" }, pairing: " +
                      debug_form(record) + " }");
  EXPECT_EQ(form.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tarnik::link
