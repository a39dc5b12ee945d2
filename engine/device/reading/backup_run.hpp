// The backup run: one reading of the phone, from the cable to a sealed, indexed run folder.
//
// The reading task drives it step by step; this file gives it each step:
//   1. reading_device: the phone as usbmuxd lists it now (found again by UDID within 5 s), else the
//      attachment the facts were read on;
//   2. start_reading_service: the phone's backup service, raced against the stop signal;
//   3. judge_link_failure: a failed start (or version exchange) is the cable coming out when
//      is_cable_out says so and the phone is asked after, else "did not start";
//   4. open_reading_link: the tap around the service stream, the connection and its DeviceLink client;
//   5. exchange_versions: the version exchange inside its stop race;
//   6. (the caller drops the lockdown client, keeps the computer awake and sends WaitPasscode;)
//   7. new_reading_delegate: the keep-list and the keep delegate;
//   8. request_backup_raced: the backup request and the phone's file requests inside the second stop
//      race, whose arms are the stop signal, the delegate's failure signal, its early-stop signal and
//      the request itself, polled in that order;
//   9. finish_of_status: how the phone's final status ends the reading; then finish_backup_receive
//      (finish_backup_receive.hpp) checks what arrived and writes the kept-copy index.
// Every ending but Finished removes the run folder: finish_backup_receive its own Failed and
// DeviceRefused ones, the reading task the others, both with remove_tree_with_retries
// (run_folder_removal.hpp).
//
// Within a race the first arm that completes ends the exchange where it stands: no further frame is
// written, no answer awaited, and the connection is not used again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/plist/value.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device-link/device_connection.hpp"
#include "engine/device-link/device_link.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/lockdown.hpp"
#include "engine/device/watch/device_backend.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/device/reading/env_hooks.hpp"
#include "engine/device/reading/keep_delegate.hpp"
#include "engine/device/reading/reading_progress.hpp"
#include "engine/device/reading/stop_signal.hpp"
#include "engine/device/reading/tap_stream.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/keys.hpp"

namespace tarnik::device {

inline constexpr core::async::Duration kListingLimit = std::chrono::seconds(5);

// What the reading task hands to the run.
struct ReadingOptions {
  bool contacts = false;  // keep the contacts database too
  std::optional<std::chrono::duration<double>> expected_duration;  // of the whole reading
  bool early_stop = false;  // the engine setting
  std::uint8_t has_backup_password = kBackupPasswordUnknown;  // the facts'
};

// The way the phone's side ended, as the kept-copy index writes it.
enum class FinishKind : std::uint8_t { complete = 0, early_stop = 1, after_205 = 2 };
kept::ReadingEnd reading_end_of(FinishKind kind);

// The closing figures of a reading.
struct ReadingReport {
  std::vector<ArrivedCopy> arrived;  // in key order
  std::vector<FailedKeep> failed;
  KeepCounters counters;
  std::uint64_t received = 0;
  std::uint64_t kept = 0;
  std::uint64_t files_finished = 0;
  bool transfer_started = false;
  std::chrono::duration<double> elapsed{0.0};  // since the reading started
  TapSummary tap;
};

// The run was stopped while it waited.
struct Stopped {
  bool operator==(const Stopped&) const = default;
};

// ---- The steps ----

// list_devices within `limit` (5 s); the first phone whose UDID is the facts' byte for byte. None when
// there is none, the listing fails or the limit passes.
Task<std::optional<ListedDevice>> find_listed_device(const DeviceFacts& facts, core::async::Duration limit = kListingLimit);
// find_listed_device, else the facts' own device.
Task<ListedDevice> reading_device(const DeviceFacts& facts);

// The facts' backend's start_backup_service for `device` with the facts' pair record, raced against
// the stop signal.
using ServiceStart = std::variant<link::ServiceLink, Stopped, link::LinkError>;
Task<ServiceStart> start_reading_service(const DeviceFacts& facts, ListedDevice device, StopSignal& stop);

// Whether a link failure means the phone went away: Socket of the kinds connection reset or aborted,
// not connected, address in use or not available, network down, broken pipe or unexpected end; Tls,
// whatever its failure; NoEstablishedConnection; Usbmuxd, whatever its error.
bool is_cable_out(const link::LinkError& error);

// A failed start or version exchange: cable out, with what the still-listed hook answered about the
// phone, or the start's failure "The iPhone's backup service did not start: {}".
struct CableOut {
  StillListed listed = StillListed::Unknown;
  bool operator==(const CableOut&) const = default;
};
struct ServiceFailed {
  std::string text;
  bool operator==(const ServiceFailed&) const = default;
};
using LinkFailure = std::variant<CableOut, ServiceFailed>;
Task<LinkFailure> judge_link_failure(const link::LinkError& error, const StillListedHook& still_listed,
                                     std::string udid);

// A connection around `stream` labelled "tarnik-import", without a UDID.
link::DeviceConnection new_device_connection(std::unique_ptr<core::async::ByteStream> stream);
void set_connection_udid(link::DeviceConnection& connection, std::string_view udid);

// The service stream as the reading uses it: the tap, and the DeviceLink client over the tapped
// stream with the phone's UDID; the reading's start is taken here. Beneath the tap the stream is read
// ahead (core/async/read_ahead.hpp), so the loop's many small reads cost few reads of the socket,
// while the tap still sees each byte only when the loop takes it.
struct ReadingLink {
  std::shared_ptr<TapState> tap;
  link::MobileBackup2Client client;
  std::chrono::steady_clock::time_point start;
};
ReadingLink open_reading_link(std::unique_ptr<core::async::ByteStream> service_stream, std::string_view udid);

// version_exchange raced against the stop signal.
using ExchangeEnd = std::variant<std::monostate, Stopped, link::LinkError>;  // monostate: agreed
Task<ExchangeEnd> exchange_versions(link::MobileBackup2Client& client, StopSignal& stop);

// The keep-list for the options' contacts choice and the keep delegate of the reading, writing into
// `run_folder` under the folder named by the UDID. The early stop is allowed only when the options
// allow it and the phone does not encrypt its backups.
Expected<std::unique_ptr<KeepDelegate>, core::IoError> new_reading_delegate(
    const std::filesystem::path& run_folder, std::string_view udid, const kept::CopyKey& copy_key,
    const ReadingOptions& options, const EnvHooks& hooks, std::shared_ptr<TapState> tap, ProgressSender progress);

// request_backup into `run_folder` with the delegate, raced against the stop signal, the delegate's
// failure signal and its early-stop signal.
struct RequestEnd {
  enum class Arm : std::uint8_t { Stopped = 0, Failure = 1, EarlyStop = 2, Request = 3 };
  Arm arm = Arm::Request;
  // The request's own result when it won: the phone's final status dictionary, or none.
  std::optional<Expected<std::optional<core::plist::Dictionary>, link::LinkError>> result;
};
Task<RequestEnd> request_backup_raced(link::MobileBackup2Client& client, std::filesystem::path run_folder,
                                      KeepDelegate& delegate, StopSignal& stop);

// The value under "ErrorCode" when it is an integer of 64 bits: a negative one as it is, one from 0 to
// 2^64 - 1 bit for bit; none when absent or of another type.
std::optional<std::int64_t> status_error_code(const core::plist::Dictionary& status);

// How a final status ends the reading: finished with a kind (complete for no code or 0, after-205 with
// the description for 205), or the phone's refusal with another code and the description
// ("ErrorDescription", or "no description").
struct StatusFinish {
  FinishKind kind = FinishKind::complete;
  std::optional<std::string> description;
  bool operator==(const StatusFinish&) const = default;
};
struct StatusRefusal {
  std::int64_t code = 0;
  std::string description;
  bool operator==(const StatusRefusal&) const = default;
};
std::variant<StatusFinish, StatusRefusal> finish_of_status(const core::plist::Dictionary& status);

// The report before the keep delegate exists (empty lists, zero counts) and from its summary.
ReadingReport new_progress_state(TapState& tap, std::chrono::steady_clock::time_point reading_start);
ReadingReport take_progress_snapshot(const ReadingSummary& summary, TapState& tap,
                                     std::chrono::steady_clock::time_point reading_start);

}  // namespace tarnik::device
