// The phone's side of a backup, as scripts for the simulated phone's backup service.
//
// A backup runs: the version exchange (the phone offers its versions, the host answers
// "DLVersionsOk" 400, the phone says it is ready, the host says Hello with 2.0 and 2.1, the phone
// answers with protocol 2.1), the host's "Backup" request for the phone's UDID, then the phone's
// requests: here one UploadFiles message carrying every file of a backup folder (optionally under
// "<udid>/Snapshot/", moved into place afterwards), then whatever the test adds, then an end: the
// final process message with an error code, a disconnect, or a cut of the stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/plist/value.hpp"
#include "tests/support/scripted_phone.hpp"

namespace tarnik::phone_sim {

using test_support::PhoneScript;

// A file made on the fly while it is sent: `size` bytes in records of `record_size`.
struct GeneratedFile {
  std::string path;  // in the backup folder
  std::uint64_t size = 0;
  std::uint32_t seed = 0;
  std::uint32_t record_size = 65'536;
};

struct BackupUpload {
  std::string udid;
  std::map<std::string, test_support::Bytes> files;  // by path in the backup folder
  std::vector<GeneratedFile> generated;
  bool under_snapshot = false;
  std::uint32_t record_size = 65'536;  // the largest data record of the given files
  double percent = 50.0;               // the UploadFiles message's percent
};

// A DeviceLink message: the name, then the arguments.
core::plist::Value dl_message(std::string name, std::vector<core::plist::Value> arguments = {});

// The version exchange and the host's Backup request for `udid`.
PhoneScript& open_backup(PhoneScript& script, const std::string& udid);
// One UploadFiles message of every file, answered 0; with `under_snapshot` then one MoveItems
// message moving each file from "<udid>/Snapshot/<path>" to "<udid>/<path>", answered 0.
PhoneScript& upload_backup(PhoneScript& script, const BackupUpload& upload);
// The phone's final process message: {"MessageName": "Response", "ErrorCode": code,
// "ErrorDescription": description (when given)}.
PhoneScript& finish_backup(PhoneScript& script, std::int64_t code, std::optional<std::string> description = {});
PhoneScript& disconnect(PhoneScript& script);

// The whole backup of `upload`, ended by a final status with `code` (and `description`).
PhoneScript whole_backup(const BackupUpload& upload, std::int64_t code = 0,
                         std::optional<std::string> description = {});

}  // namespace tarnik::phone_sim
