// The usbmuxd client against the system's usbmuxd daemon, which runs here without a phone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/core/encoding.hpp"
#include "engine/device-link/device_provider.hpp"
#include "engine/device-link/usbmuxd.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/usbmuxd_daemon.hpp"

namespace tarnik::link {
namespace {

using core::async::Task;
using test_support::error_of;
using test_support::run_task;

const UsbmuxdEndpoint kDaemon{UsbmuxdEndpoint::UnixSocket{test_support::kUsbmuxdDaemonSocket}};

template <class T, class Call>
Task<Expected<T, LinkError>> on_channel(Call call) {
  CO_TRY(auto channel, co_await open_usbmuxd_socket(kDaemon, kBackendTag));
  co_return co_await call(std::move(channel));
}

PairingFile made_up_record(const std::string& udid) {
  auto device = test_support::make_test_certificate("device"), host = test_support::make_test_certificate("host"),
       root = test_support::make_test_certificate("root");
  return PairingFile{device.der, core::SecureBytes(core::as_bytes(host.key_pem)), host.der,
                     core::SecureBytes(core::as_bytes(root.key_pem)), root.der, "104F06B6-0EFD-2064-26BF-35FFF8C6CD33",
                     "5B8F5B48-1C2B-4F8E-9B7A-0A4C1E2D3F40", std::vector<std::uint8_t>{0, 1, 2, 0xFF},
                     "aa:bb:cc:dd:ee:ff", udid};
}

// One test, so that one daemon serves every check.
TEST(UsbmuxdDaemon, ListsReadsTheBuidStoresRecordsAndRefusesUnknownDevices) {
  test_support::UsbmuxdDaemon daemon;
  if (!daemon.available()) GTEST_SKIP() << "usbmuxd cannot run here: " << daemon.why_not();

  auto list = run_task(on_channel<std::vector<UsbmuxdDevice>>([](UsbmuxdChannel c) { return list_devices(std::move(c)); }));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());

  auto read_buid_once = [] { return run_task(on_channel<std::string>([](UsbmuxdChannel c) { return read_buid(std::move(c)); })); };
  auto buid = read_buid_once();
  ASSERT_TRUE(buid) << buid.error().text();
  EXPECT_FALSE(buid->empty());
  EXPECT_EQ(read_buid_once(), *buid);

  // A made-up UDID of this process; the record stored under it is deleted before the test ends.
  const std::string udid = "ffffffff-tarnik-test-" + std::to_string(::getpid());
  PairingFile record = made_up_record(udid);
  auto stored = pair_record_to_xml(record);
  ASSERT_TRUE(stored) << stored.error().text();
  auto saved = run_task(on_channel<void>([&](UsbmuxdChannel c) { return save_pair_record(std::move(c), udid, std::move(*stored)); }));
  ASSERT_TRUE(saved) << saved.error().text();

  UsbmuxdProvider provider(kDaemon, 3, udid, 3, "tarnik-import");
  auto read_back = run_task(provider.get_pairing_file());
  auto deleted = run_task(on_channel<void>([&](UsbmuxdChannel c) { return delete_pair_record(std::move(c), udid); }));
  ASSERT_TRUE(read_back) << read_back.error().text();
  EXPECT_TRUE(*read_back == record);
  ASSERT_TRUE(deleted) << deleted.error().text();

  auto after = run_task(on_channel<std::optional<PairingFile>>(
      [&](UsbmuxdChannel c) { return read_pair_record_if_any(std::move(c), udid); }));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->has_value());
  EXPECT_TRUE(error_of(run_task(provider.get_pairing_file())).is<LinkError::UnexpectedResponse>());

  // No device has this id.
  LinkError refused = error_of(run_task(provider.connect_port(kLockdownPort)));
  EXPECT_TRUE(refused.is<LinkError::Usbmuxd>()) << refused.text();
}

}  // namespace
}  // namespace tarnik::link
