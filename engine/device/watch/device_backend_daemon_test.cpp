// The device backend against the system's usbmuxd daemon, which runs here without a phone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/core/encoding.hpp"
#include "engine/device/watch/device_backend.hpp"
#include "engine/device/reading/env_hooks.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/usbmuxd_daemon.hpp"

namespace tarnik::device {
namespace {

using link::PairingFile;
using test_support::error_of;
using test_support::run_task;

// The byte vector holds 0 and 0xFF, so a round trip that handled it as text would show in the
// comparison. The last field is left empty to check that an absent value comes back absent.
PairingFile made_up_record() {
  auto device = test_support::make_test_certificate("device"), host = test_support::make_test_certificate("host"),
       root = test_support::make_test_certificate("root");
  return PairingFile{device.der, core::SecureBytes(core::as_bytes(host.key_pem)), host.der,
                     core::SecureBytes(core::as_bytes(root.key_pem)), root.der, "104F06B6-0EFD-2064-26BF-35FFF8C6CD33",
                     "5B8F5B48-1C2B-4F8E-9B7A-0A4C1E2D3F40", std::vector<std::uint8_t>{0, 1, 2, 0xFF},
                     "aa:bb:cc:dd:ee:ff", std::nullopt};
}

// One test, so that one daemon serves every check.
TEST(UsbmuxBackendDaemon, ListsNothingReadsTheBuidAndStoresAndDeletesRecords) {
  test_support::UsbmuxdDaemon daemon;
  if (!daemon.available()) GTEST_SKIP() << "usbmuxd cannot run here: " << daemon.why_not();
  auto backend = std::make_shared<UsbmuxBackend>(
      link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::UnixSocket{test_support::kUsbmuxdDaemonSocket}});

  auto listed = run_task(backend->list_devices());
  ASSERT_TRUE(listed) << listed.error().debug_form();
  EXPECT_TRUE(listed->empty());
  // A listing that succeeds without the UDID means Gone. One that fails means Unknown, as the last
  // check shows, so a dead daemon is not mistaken for an unplugged phone.
  EXPECT_EQ(run_task(is_still_listed(backend, "00008030-0000000000000000")), StillListed::Gone);

  auto buid = run_task(backend->read_buid());
  ASSERT_TRUE(buid) << buid.error().debug_form();
  EXPECT_FALSE(buid->empty());
  // The second read uses a connection of its own and still has to give the same BUID.
  EXPECT_EQ(run_task(backend->read_buid()), *buid);

  // A made-up UDID of this process; what is stored under it is deleted before the test ends.
  const std::string udid = "ffffffff-tarnik-backend-" + std::to_string(::getpid());
  // None before the save shows that the record found later came from this test.
  auto none = run_task(backend->read_pair_record(udid));
  ASSERT_TRUE(none) << none.error().debug_form();
  EXPECT_FALSE(*none);

  PairingFile record = made_up_record();
  // Save, read and delete all run before the first ASSERT on them. A failed ASSERT leaves the test
  // at once, which would leave the record behind in the daemon's store.
  auto saved = run_task(backend->save_pair_record(udid, record));
  auto read_back = run_task(backend->read_pair_record(udid));
  auto deleted = run_task(backend->delete_pair_record(udid));
  ASSERT_TRUE(saved) << saved.error().debug_form();
  // The first test says that the exchange worked, the second that a record was found.
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_TRUE(**read_back == record);
  ASSERT_TRUE(deleted) << deleted.error().debug_form();
  auto after = run_task(backend->read_pair_record(udid));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  // Beside the running daemon, an address nobody listens on.
  test_support::TempDir dir;
  // The directory is new and empty, so nothing can listen at this path. ServiceMissing thus
  // depends on the backend's own endpoint, not on whether some daemon runs on the machine.
  auto nobody = std::make_shared<UsbmuxBackend>(
      link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::UnixSocket{(dir.path / "usbmuxd").string()}});
  DeviceError missing = error_of(run_task(nobody->list_devices()));
  EXPECT_EQ(missing.kind(), DeviceError::Kind::ServiceMissing);
  EXPECT_EQ(missing.text(), "device socket io failed");
  EXPECT_EQ(run_task(is_still_listed(nobody, udid)), StillListed::Unknown);
}

}  // namespace
}  // namespace tarnik::device
