// Making the files of one conversation: the request is checked against the opened copy's rows and
// turned into the export's selection and options, the text transcript, PDF and manifest are written
// into the Downloads folder on a blocking thread, and the result tells the page what was made.
//
// The "making-files" marker in the work area exists while exports may be writing: the first of a
// set of overlapping exports writes it, and the last one to end deletes it, but only when no
// partial output file is left in the Downloads folder. The exit sweep and the next launch look for
// partial files when it is there. Each export's files are also placed under a record of their own
// (placing_records.hpp). An export for which neither can be written makes no file at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/async/time.hpp"
#include "engine/core/expected.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/messages/zones.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"
#include "engine/transcript/export.hpp"

namespace tarnik::session {

inline constexpr char kMakingFilesMarker[] = "making-files";

inline constexpr char kNeedAHandle[] = "at least one number or address is needed";
inline constexpr char kHandleNotHere[] = "that number or address is not in this conversation";
inline constexpr char kDateUnreadable[] = "a date could not be read";
inline constexpr char kNoOutputFolder[] = "the output folder could not be made";
inline constexpr char kFilesNotMade[] = "the files could not be made";
inline constexpr char kMakingFailed[] = "making the files failed";

inline constexpr char kStageTranscript[] = "transcript";
inline constexpr char kStageFingerprints[] = "fingerprints";

// What the page asks to export.
struct ExportRequest {
  std::string id;                   // page id of the conversation row
  std::optional<std::string> from;  // first day, "YYYY-MM-DD"
  std::optional<std::string> to;    // last day
  std::string my_name;
  std::string their_name;
  std::string time_zone;
  std::optional<std::vector<std::string>> handles;  // page ids of the chosen handle rows; none: all
};

// Where the export's stages go; it never waits and ignores a send that fails.
using StageSink = std::shared_ptr<const std::function<void(std::string)>>;

struct ExportedFile {
  std::string name;
  std::uint64_t bytes = 0;
  bool operator==(const ExportedFile&) const = default;
};

struct ExportResultCounts {
  std::uint64_t total = 0, from_me = 0, from_them = 0, edited = 0, unsent = 0, attachments = 0, recently_deleted = 0;
  bool operator==(const ExportResultCounts&) const = default;
};

struct ExportHashes {
  std::string source, transcript, pdf;  // lowercase hexadecimal SHA-256
  bool operator==(const ExportHashes&) const = default;
};

struct HandleCount {
  std::string handle;
  std::uint64_t message_count = 0;
  bool operator==(const HandleCount&) const = default;
};

struct ExportResult {
  std::vector<ExportedFile> files;  // text transcript, PDF, manifest
  ExportResultCounts counts;
  ExportHashes hashes;
  std::string first, last;          // time texts
  std::string read_at;
  std::optional<std::string> read_started;
  std::string read_from;
  std::vector<HandleCount> included;
  std::vector<HandleCount> left_out;
  std::vector<std::string> groups;
  bool operator==(const ExportResult&) const = default;
};

// The step of `export_conversation`.
Task<Expected<ExportResult, SessionError>> export_step(std::shared_ptr<SessionShared> shared, ExportRequest request,
                                                       StageSink stages);

// What the blocking part gives back: the export's outcome and sms.db's fingerprint.
struct WrittenExport {
  transcript::ExportOutcome outcome;
  std::string source_sha256;
};

// The blocking part: makes the output folder, then writes the three files holding the store's lock,
// placed under a record of the work area.
Expected<WrittenExport, SessionError> write_export_files(SessionShared& shared, const std::filesystem::path& folder,
                                                        const messages::ExportSelection& selection,
                                                        const messages::ExportOptions& options,
                                                        const std::shared_ptr<LockedStore>& store);

// Makes the empty marker in the work area (the work area too, when it is missing) through the
// Session's file system, or finds it there already; whether it is there.
bool write_making_files_marker(SessionShared& shared);
// Whether anything stands under the marker's name in `work_area`, a link not followed.
bool making_files_marker_stands(const std::filesystem::path& work_area);

// Counts one running export off; the last one deletes the marker when the Downloads folder holds no
// partial file. Never fails.
void end_making_files(SessionShared& shared);

// Every export under way ends at its next look, writing nothing further and removing what it had
// placed; its step then fails with kFilesNotMade. Exports that start later are not touched.
void stop_exports(SessionShared& shared);
// Waits until no export is under way, at most `limit`; whether none is.
Task<bool> exports_ended(std::shared_ptr<SessionShared> shared, core::async::Duration limit);
// For the program's end, on a thread that is not the engine's while the engine still runs: stops the
// exports under way and waits for them to end, at most kExportsStopLimit; whether they did.
inline constexpr auto kExportsStopLimit = std::chrono::seconds(2);
bool stop_exports_and_wait(SessionShared& shared);

// A day "YYYY-MM-DD", white space around it allowed; the error is Other kDateUnreadable.
Expected<std::chrono::year_month_day, SessionError> parse_day(std::string_view text);

// The first instant at which the zone's clock shows 00:00 on `day`; when midnight does not exist
// there, 01:00, 02:00 or 03:00, the first that does; of a time shown twice, the earlier instant.
std::optional<messages::UtcTime> start_of_day(messages::TimeZone zone, std::chrono::year_month_day day);

// The outcome's handle list as the page shows it.
std::vector<HandleCount> handle_counts(const std::vector<messages::HandleShare>& shares);

}  // namespace tarnik::session
