// The pairing task: asks one phone to trust this computer and keeps asking while the phone is
// locked, so that the trust question comes up as soon as the user unlocks it.
//
// It waits `pairing_delay`, reads the system BUID, makes a host ID and sends Pair. A Pair that has
// not ended after twice `pairing_step` is taken to be waiting on the trust question. A locked phone
// is asked again `pairing_step` after each answer, with the same host ID and BUID (and new
// certificates). `locked` tells the watcher, while the task runs, whether the phone last said it is
// locked: true from the first locked answer until a Pair outlasts twice `pairing_step` or the task
// ends.
//
// Ends with the new record, Denied, or Other: the BUID could not be read (with the debug form of
// the DeviceError), the system's random source gave nothing for the host ID ("no random numbers
// from the system: ..."), or Pair failed otherwise. Aborting the task drops the Pair under way and
// its connection.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "engine/core/async/task.hpp"
#include "engine/core/async/time.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/random.hpp"
#include "engine/device-link/pair_record.hpp"
#include "engine/device/watch/device_backend.hpp"

namespace tarnik::device {

// Where the host ID's random bytes come from; the system's source unless a test says otherwise.
using RandomSource = Expected<void, core::IoError> (*)(std::span<std::uint8_t>);

// A random (version 4, RFC 4122 variant) UUID in upper case: 8-4-4-4-12 hexadecimal digits.
Expected<std::string, core::IoError> make_host_id(RandomSource random = core::random_bytes);

Task<Expected<link::PairingFile, DeviceError>> pairing_task(ListedDevice device, SharedBackend backend,
                                                            core::async::Duration pairing_delay,
                                                            core::async::Duration pairing_step,
                                                            std::shared_ptr<std::atomic<bool>> locked,
                                                            RandomSource random = core::random_bytes);

}  // namespace tarnik::device
