#include "engine/device/watch/pairing_task.hpp"

#include <array>
#include <asio/this_coro.hpp>
#include <cctype>

#include "engine/core/async/spawn.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::device {

namespace {

using PairResult = Expected<link::PairingFile, DeviceError>;

// Aborts a spawned Pair that has not ended when the pairing task unwinds (it is being aborted).
struct AbortUnlessFinished {
  const core::async::TaskHandle<PairResult>& request;
  ~AbortUnlessFinished() {
    if (!request.is_finished()) request.abort();
  }
};

// One Pair request, run as a task of its own so that its answer can still be awaited after the
// two steps that tell a phone showing its trust question; `locked` is cleared then. Nothing when the
// request ended without an answer.
Task<std::optional<PairResult>> ask(Task<PairResult> pairing, core::async::Duration pairing_step,
                                    std::shared_ptr<std::atomic<bool>> locked) {
  auto executor = co_await asio::this_coro::executor;
  auto request = core::async::spawn(executor, std::move(pairing));
  AbortUnlessFinished guard{request};
  bool answered = co_await request.wait(2 * pairing_step);
  if (!answered) locked->exchange(false);
  co_return co_await request.join();
}

}  // namespace

Expected<std::string, core::IoError> make_host_id(RandomSource random) {
  std::array<std::uint8_t, 16> bytes{};
  TRY_VOID(random(bytes));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  std::string digits = core::hex_encode(bytes);
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20, 12);
}

Task<PairResult> pairing_task(ListedDevice device, SharedBackend backend, core::async::Duration pairing_delay,
                              core::async::Duration pairing_step, std::shared_ptr<std::atomic<bool>> locked,
                              RandomSource random) {
  co_await core::async::sleep_for(pairing_delay);

  auto buid_read = backend->read_buid();
  auto buid = co_await std::move(buid_read);
  if (!buid) co_return unexpected(DeviceError::other(buid.error().debug_form()));

  // An empty host ID would pair every such computer under the same name: no host ID, no pairing.
  auto host_id = make_host_id(random);
  if (!host_id)
    co_return unexpected(DeviceError::other(host_id.error().text()));

  for (;;) {
    auto asking = ask(backend->pair(device, *host_id, *buid), pairing_step, locked);
    auto answer = co_await std::move(asking);
    if (!answer) {
      locked->exchange(false);
      co_return unexpected(DeviceError::other("the pairing request ended without an answer"));
    }
    if (*answer || answer->error().kind() != DeviceError::Kind::Locked) {
      locked->exchange(false);
      co_return std::move(*answer);
    }
    locked->exchange(true);
    co_await core::async::sleep_for(pairing_step);
  }
}

}  // namespace tarnik::device
