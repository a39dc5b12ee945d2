#include "engine/device-link/usbmuxd.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/core/bytes.hpp"
#include "engine/core/plist/plist.hpp"

namespace tarnik::link {
namespace {

using core::async::ByteStream;
using core::plist::Data;
using core::plist::Dictionary;
using core::plist::Value;

// The body's buffer starts at this size (or the body's, when smaller) and at most doubles.
constexpr std::size_t kUsbmuxdAnswerBufferStep = 65'536;

LinkError shape_error(std::string what) { return LinkError::Plist{core::IoError::invalid_data(std::move(what))}; }

Dictionary request(std::string_view message_type) {
  Dictionary dictionary;
  dictionary.insert("MessageType", Value(message_type));
  return dictionary;
}

// Sends `body` on the channel and reads the answer.
Task<Expected<Dictionary, LinkError>> exchange(UsbmuxdChannel& channel, Dictionary body) {
  CO_TRY_VOID(co_await channel.send(body));
  co_return co_await channel.receive();
}

// The rule of SavePairRecord and DeletePairRecord: Number, an integer, 0.
Expected<void, LinkError> number_is_zero(const Dictionary& answer, std::string_view request_name) {
  const Value* number = answer.find("Number");
  if (number == nullptr || !number->is_integer() || number->signed_integer() != 0)
    return unexpected(LinkError::unexpected_response(fmt::format("{} did not return success", request_name)));
  return {};
}

ConnectionKind unknown_family(std::uint8_t byte) { return {ConnectionKind::Unknown{fmt::format("Network {:02X}", byte)}}; }

// The IPv4 address in bytes 4-7 of a socket address of at least 16 bytes.
Expected<ConnectionKind, LinkError> ipv4(const Data& bytes) {
  if (bytes.size() < 16) return unexpected(LinkError::unexpected_response("IPv4 network address too short, expected 16 bytes"));
  asio::ip::address_v4::bytes_type address;
  std::copy_n(bytes.begin() + 4, address.size(), address.begin());
  return ConnectionKind{ConnectionKind::Network{asio::ip::address_v4(address)}};
}

// The IPv6 address in bytes 8-23 of a socket address of at least 28 bytes.
Expected<ConnectionKind, LinkError> ipv6(const Data& bytes) {
  if (bytes.size() < 28) return unexpected(LinkError::unexpected_response("IPv6 network address too short, expected 28 bytes"));
  asio::ip::address_v6::bytes_type address;
  std::copy_n(bytes.begin() + 8, address.size(), address.begin());
  return ConnectionKind{ConnectionKind::Network{asio::ip::address_v6(address)}};
}

// One DeviceList entry; an entry of the wrong shape fails the whole listing.
Expected<std::optional<UsbmuxdDevice>, LinkError> device_of(const Value& entry, std::size_t index) {
  auto wrong = [index](std::string_view what) { return unexpected(shape_error(fmt::format("DeviceList entry {} {}", index, what))); };
  const Dictionary* device = entry.dictionary();
  if (device == nullptr) return wrong("is not a dictionary");
  const Value* id = device->find("DeviceID");
  if (id == nullptr || !id->is_integer()) return wrong("has no integer DeviceID");
  std::optional<std::uint64_t> device_id = id->unsigned_integer();
  if (!device_id || *device_id > UINT32_MAX) return wrong("has a DeviceID out of range");
  const Value* properties_value = device->find("Properties");
  const Dictionary* properties = properties_value ? properties_value->dictionary() : nullptr;
  if (properties == nullptr) return wrong("has no Properties dictionary");
  const Value* type = properties->find("ConnectionType");
  if (type == nullptr || type->string() == nullptr) return wrong("has no ConnectionType string");
  const Value* serial = properties->find("SerialNumber");
  if (serial == nullptr || serial->string() == nullptr) return wrong("has no SerialNumber string");
  const Value* address = properties->find("NetworkAddress");
  if (address != nullptr && address->data() == nullptr) return wrong("has a NetworkAddress that is not data");

  UsbmuxdDevice listed{static_cast<std::uint32_t>(*device_id), *serial->string(), {}};
  if (*type->string() == "USB") {
    listed.connection = {ConnectionKind::Usb{}};
  } else if (*type->string() == "Network") {
    auto network = network_connection(address ? address->data() : nullptr);
    if (!network) return std::nullopt;  // this entry alone is left out
    listed.connection = std::move(*network);
  } else {
    listed.connection = {ConnectionKind::Unknown{*type->string()}};
  }
  return listed;
}

Task<Expected<std::unique_ptr<ByteStream>, LinkError>> connect_stream(UsbmuxdEndpoint endpoint) {
  Expected<std::unique_ptr<ByteStream>, core::IoError> connected;
  if (auto* local = std::get_if<UsbmuxdEndpoint::UnixSocket>(&endpoint.where))
    connected = co_await core::async::connect_unix(std::move(local->path));
  else
    connected = co_await core::async::connect_tcp(std::get<UsbmuxdEndpoint::TcpSocket>(endpoint.where).address);
  if (!connected) co_return unexpected(LinkError::socket(std::move(connected).error()));
  co_return std::move(*connected);
}

}  // namespace

std::string debug_form(const UsbmuxdEndpoint& endpoint) {
  if (const auto* local = std::get_if<UsbmuxdEndpoint::UnixSocket>(&endpoint.where))
    return fmt::format("UnixSocket({:?})", local->path);
  const asio::ip::tcp::endpoint& tcp = std::get<UsbmuxdEndpoint::TcpSocket>(endpoint.where).address;
  std::string address = tcp.address().to_string();
  if (tcp.address().is_v6()) address = "[" + address + "]";
  return fmt::format("TcpSocket({}:{})", address, tcp.port());
}

Task<Expected<void, LinkError>> UsbmuxdChannel::send(const Dictionary& request) {
  if (!stream_) co_return unexpected(LinkError::NoEstablishedConnection{});
  auto body = core::plist::write_xml(Value(request));
  if (!body) co_return unexpected(LinkError::Plist{std::move(body).error()});
  if (body->size() > UINT32_MAX - kUsbmuxdHeaderSize) co_return unexpected(LinkError::IntegerOverflow{});
  std::vector<std::uint8_t> packet(kUsbmuxdHeaderSize + body->size());
  core::write_le(packet.data(), static_cast<std::uint32_t>(packet.size()));
  core::write_le(packet.data() + 4, kUsbmuxdVersion);
  core::write_le(packet.data() + 8, kUsbmuxdPlistMessage);
  core::write_le(packet.data() + 12, tag_);
  std::copy(body->begin(), body->end(), packet.begin() + kUsbmuxdHeaderSize);
  auto written = co_await core::async::write_all(*stream_, packet);
  if (!written) {
    stream_.reset();
    co_return unexpected(LinkError::socket(std::move(written).error()));
  }
  co_return Expected<void, LinkError>();
}

Task<Expected<Dictionary, LinkError>> UsbmuxdChannel::receive() {
  if (!stream_) co_return unexpected(LinkError::NoEstablishedConnection{});
  std::uint8_t header[kUsbmuxdHeaderSize];
  auto header_read = co_await core::async::read_exact(*stream_, header);
  if (!header_read) {
    stream_.reset();
    co_return unexpected(LinkError::socket(std::move(header_read).error()));
  }
  std::uint32_t length = *core::read_le<std::uint32_t>(header, 0);
  if (length < kUsbmuxdHeaderSize || length > kMaxUsbmuxdPacket) {
    stream_.reset();
    co_return unexpected(LinkError::unexpected_response(fmt::format(
        "usbmuxd answer length {} is outside {} to {}", length, kUsbmuxdHeaderSize, kMaxUsbmuxdPacket)));
  }
  auto body = co_await core::async::read_body(*stream_, length - kUsbmuxdHeaderSize, kUsbmuxdAnswerBufferStep);
  if (!body) {
    stream_.reset();
    co_return unexpected(LinkError::socket(std::move(body).error()));
  }
  auto answer = core::plist::read(*body);
  if (!answer) co_return unexpected(LinkError::Plist{std::move(answer).error()});
  Dictionary* dictionary = answer->dictionary();
  if (dictionary == nullptr) co_return unexpected(shape_error("a usbmuxd answer is a dictionary"));
  co_return std::move(*dictionary);
}

Task<Expected<UsbmuxdChannel, LinkError>> open_usbmuxd_socket(UsbmuxdEndpoint endpoint, std::uint32_t tag) {
  CO_TRY(auto stream, co_await connect_stream(std::move(endpoint)));
  co_return UsbmuxdChannel(std::move(stream), tag);
}

Expected<ConnectionKind, LinkError> network_connection(const Data* address) {
  if (address == nullptr) return unexpected(LinkError::unexpected_response("network device missing NetworkAddress field"));
  const Data& bytes = *address;
  if (bytes.size() < 8)
    return unexpected(LinkError::unexpected_response("network address too short, expected at least 8 bytes"));
  constexpr std::uint8_t kInet = 2, kInet6 = 30, kInetLength = 16, kInet6Length = 28;
  switch (bytes[0]) {
    case kInet: return ipv4(bytes);
    case kInetLength: return bytes[1] == kInet ? ipv4(bytes) : unknown_family(bytes[1]);
    case kInet6Length: return bytes[1] == kInet6 ? ipv6(bytes) : unknown_family(bytes[1]);
    case kInet6: return ipv6(bytes);
    default: return unknown_family(bytes[0]);
  }
}

Task<Expected<std::vector<UsbmuxdDevice>, LinkError>> list_devices(UsbmuxdChannel channel) {
  Dictionary body = request("ListDevices");
  body.insert("ClientVersionString", Value(kUsbmuxdClientVersion));
  body.insert("kLibUSBMuxVersion", Value(kLibUsbmuxVersion));
  CO_TRY(auto answer, co_await exchange(channel, std::move(body)));
  const Value* list = answer.find("DeviceList");
  if (list == nullptr || list->array() == nullptr) co_return unexpected(shape_error("the answer has no DeviceList array"));
  std::vector<UsbmuxdDevice> devices;
  for (std::size_t i = 0; i < list->array()->size(); ++i) {
    CO_TRY(auto device, device_of(list->array()->at(i), i));
    if (device) devices.push_back(std::move(*device));
  }
  co_return devices;
}

Task<Expected<PairingFile, LinkError>> read_pair_record(UsbmuxdChannel channel, std::string udid) {
  Dictionary body = request("ReadPairRecord");
  body.insert("PairRecordID", Value(std::move(udid)));
  CO_TRY(auto answer, co_await exchange(channel, std::move(body)));
  const Value* record = answer.find("PairRecordData");
  if (record == nullptr || record->data() == nullptr)
    co_return unexpected(LinkError::unexpected_response("missing PairRecordData in pair record response"));
  co_return pairing_file_from_bytes(*record->data());
}

Task<Expected<std::optional<PairingFile>, LinkError>> read_pair_record_if_any(UsbmuxdChannel channel,
                                                                              std::string udid) {
  auto record = co_await read_pair_record(std::move(channel), std::move(udid));
  if (record) co_return std::optional<PairingFile>(std::move(*record));
  if (record.error().is<LinkError::UnexpectedResponse>()) co_return std::optional<PairingFile>();
  co_return unexpected(std::move(record).error());
}

Task<Expected<void, LinkError>> save_pair_record(UsbmuxdChannel channel, std::string udid, core::SecureBytes record) {
  Dictionary body = request("SavePairRecord");
  body.insert("PairRecordData", Value(Data(record.span().begin(), record.span().end())));
  body.insert("PairRecordID", Value(std::move(udid)));
  CO_TRY(auto answer, co_await exchange(channel, std::move(body)));
  co_return number_is_zero(answer, "SavePairRecord");
}

Task<Expected<void, LinkError>> delete_pair_record(UsbmuxdChannel channel, std::string udid) {
  Dictionary body = request("DeletePairRecord");
  body.insert("PairRecordID", Value(std::move(udid)));
  CO_TRY(auto answer, co_await exchange(channel, std::move(body)));
  co_return number_is_zero(answer, "DeletePairRecord");
}

Task<Expected<std::string, LinkError>> read_buid(UsbmuxdChannel channel) {
  CO_TRY(auto answer, co_await exchange(channel, request("ReadBUID")));
  const Value* buid = answer.find("BUID");
  if (buid == nullptr || buid->string() == nullptr)
    co_return unexpected(LinkError::unexpected_response("missing BUID string in ReadBUID response"));
  co_return *buid->string();
}

Task<Expected<std::unique_ptr<ByteStream>, LinkError>> connect_device_port(UsbmuxdChannel channel,
                                                                          std::uint32_t device_id,
                                                                          std::uint16_t port) {
  Dictionary body = request("Connect");
  body.insert("DeviceID", Value(device_id));
  // The daemon takes the port in network byte order read as a little-endian number.
  body.insert("PortNumber", Value(static_cast<std::uint16_t>(port << 8 | port >> 8)));
  CO_TRY(auto answer, co_await exchange(channel, std::move(body)));
  const Value* number = answer.find("Number");
  if (number == nullptr || !number->is_integer())
    co_return unexpected(LinkError::unexpected_response("missing Number field in usbmuxd connect response"));
  auto refused = [](UsbmuxdError::Kind kind) { return unexpected(LinkError::Usbmuxd{UsbmuxdError{kind, {}}}); };
  switch (number->signed_integer().value_or(-1)) {
    case 0: co_return channel.take_stream();
    case 1: co_return refused(UsbmuxdError::Kind::BadCommand);
    case 2: co_return refused(UsbmuxdError::Kind::BadDevice);
    case 3: co_return refused(UsbmuxdError::Kind::ConnectionRefused);
    case 6: co_return refused(UsbmuxdError::Kind::BadVersion);
    default: co_return unexpected(LinkError::unexpected_response("unknown usbmuxd connect error code"));
  }
}

}  // namespace tarnik::link
