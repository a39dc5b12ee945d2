// The simulator's usbmuxd beside the system's daemon: the same requests to both, answers with the
// same keys and value types (and the same result codes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/core/plist/plist.hpp"
#include "engine/device-link/usbmuxd.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/usbmuxd_daemon.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::phone_sim {
namespace {

using core::plist::Dictionary;
using core::plist::Value;

// The keys and value kinds of an answer, nested, in key order (the orders of the two need not agree);
// a Result's Number is kept, since the code is what a client acts on.
std::string shape(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Dictionary: {
      // The map sorts the keys, so answers that differ only in order give the same text: a Number
      // of 2 and a string MessageType, either way round, become
      // {MessageType:string,Number:integer=2,}.
      std::map<std::string, std::string> entries;
      for (const auto& entry : *value.dictionary()) {
        std::string part = shape(entry.value);
        if (entry.key == "Number" && entry.value.signed_integer())
          part += "=" + std::to_string(*entry.value.signed_integer());
        entries[entry.key] = part;
      }
      std::string out = "{";
      for (const auto& [key, part] : entries) out += key + ":" + part + ",";
      return out + "}";
    }
    // Order and length count here: an empty list is [], which differs from a list holding one
    // device.
    case Value::Kind::Array: {
      std::string out = "[";
      for (const auto& item : *value.array()) out += shape(item) + ",";
      return out + "]";
    }
    case Value::Kind::String:
      return "string";
    case Value::Kind::Data:
      return "data";
    case Value::Kind::Boolean:
      return "bool";
    // Signed and unsigned share one name, so the way a number was parsed does not show up as a
    // difference.
    case Value::Kind::Integer:
    case Value::Kind::UnsignedInteger:
      return "integer";
    default:
      return "other";
  }
}

// Opens a new connection for each request and turns a failure into text, so a side that hangs up
// is compared like one that answers. The coroutine takes its arguments by value, which keeps
// copies in its frame.
std::string answer_shape(const link::UsbmuxdEndpoint& endpoint, const Dictionary& request) {
  auto task = [](link::UsbmuxdEndpoint endpoint, Dictionary request) -> core::async::Task<std::string> {
    auto channel = co_await link::open_usbmuxd_socket(endpoint, 9);
    if (!channel) co_return "no channel: " + channel.error().text();
    if (auto sent = co_await channel->send(request); !sent) co_return "not sent: " + sent.error().text();
    auto answer = co_await channel->receive();
    if (!answer) co_return "no answer: " + answer.error().text();
    co_return shape(Value(*answer));
  };
  return test_support::run_task(task(endpoint, request));
}

Dictionary request(std::initializer_list<std::pair<const char*, Value>> entries) {
  Dictionary out;
  for (const auto& [key, value] : entries) out.set(key, value);
  return out;
}

TEST(PhoneSimBesideUsbmuxd, AnswersTheSameRequestsWithTheSameKeysTypesAndCodes) {
  test_support::UsbmuxdDaemon daemon;
  if (!daemon.available()) GTEST_SKIP() << "usbmuxd cannot run here: " << daemon.why_not();
  test_support::TempDir dir;
  auto sim = PhoneSim::on_unix_socket(dir.path / "usbmuxd");
  std::uint32_t id = sim->attach(phone_spec("SIM-PHONE"));
  // Made while the phone is attached, since trusting a host needs its id; it later serves as the
  // data to save under udid.
  Bytes record = sim->trust_new_host(id, "HOST").xml;
  sim->detach(id);  // the daemon has no phone either: both lists are empty

  // The process id keeps test runs going on at the same time from touching each other's record in
  // the daemon.
  const std::string udid = "ffffffff-tarnik-sim-" + std::to_string(::getpid());
  // The order matters: the record is read and deleted while missing, then saved, read back and
  // deleted, so both outcomes are compared and the last delete removes what was saved.
  const std::vector<Dictionary> requests{
      request({{"MessageType", "ListDevices"}, {"ClientVersionString", "tarnik-import"}, {"kLibUSBMuxVersion", 3}}),
      request({{"MessageType", "ReadBUID"}}),
      request({{"MessageType", "ReadPairRecord"}, {"PairRecordID", udid}}),
      request({{"MessageType", "DeletePairRecord"}, {"PairRecordID", udid}}),
      request({{"MessageType", "SavePairRecord"}, {"PairRecordData", record}, {"PairRecordID", udid}}),
      request({{"MessageType", "ReadPairRecord"}, {"PairRecordID", udid}}),
      request({{"MessageType", "DeletePairRecord"}, {"PairRecordID", udid}}),
      request({{"MessageType", "Connect"}, {"DeviceID", 4000}, {"PortNumber", 32498}}),
      request({{"MessageType", "NoSuchRequest"}}),
  };
  const link::UsbmuxdEndpoint system{link::UsbmuxdEndpoint::UnixSocket{test_support::kUsbmuxdDaemonSocket}};
  const link::UsbmuxdEndpoint simulated{link::UsbmuxdEndpoint::UnixSocket{sim->socket_path().string()}};
  // EXPECT_EQ lets the loop go on after a mismatch, so the later delete still reaches the daemon.
  // ReadPairRecord and DeletePairRecord each occur twice, so the name printed on failure does not
  // tell which of the two differed.
  for (const auto& each : requests) {
    std::string name = *each.find("MessageType")->string();
    EXPECT_EQ(answer_shape(simulated, each), answer_shape(system, each)) << name;
  }
}

}  // namespace
}  // namespace tarnik::phone_sim
