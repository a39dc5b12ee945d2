// Pairing and unpairing with the phone's lockdown service, on a plain lockdown connection without a
// session.
//
// Pairing makes a new key and certificates for the phone's own key (pairing_certificates.hpp), sends
// them with the host ID in a Pair request and repeats the very same request, a second after each
// answer, while the phone's trust question is still open (PairingDialogResponsePending); no limit
// but the caller's. The private key goes to the phone in the record's RootPrivateKey, as the
// protocol has it; it is never logged. The record that comes back is not stored here.
//
// Pairing fails with the link's or the phone's LinkError (UserDeniedPairing, PasswordProtected, ...),
// or Certificate when no certificates could be made from the phone's key.
//
// Unpairing asks the phone to forget the record of one host ID.
#pragma once

#include <chrono>
#include <string>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/device-link/device_provider.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/lockdown.hpp"
#include "engine/device-link/pair_record.hpp"
#include "engine/device-link/pairing_certificates.hpp"

namespace tarnik::link {

inline constexpr std::chrono::milliseconds kPairPendingWait{1000};

// Opens lockdown through `provider` and pairs on it.
Task<Expected<PairingFile, LinkError>> pair(const UsbmuxdProvider& provider, std::string host_id,
                                            std::string system_buid);
// Opens lockdown through `provider` and unpairs `host_id`.
Task<Expected<void, LinkError>> unpair(const UsbmuxdProvider& provider, std::string host_id);

// The exchanges on an open lockdown connection; `pending_wait` passes after each pending answer.
Task<Expected<PairingFile, LinkError>> pair_on(LockdownClient& client, std::string host_id, std::string system_buid,
                                               std::chrono::milliseconds pending_wait = kPairPendingWait);
Task<Expected<void, LinkError>> unpair_on(LockdownClient& client, std::string host_id);

}  // namespace tarnik::link
