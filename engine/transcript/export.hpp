// One export: the text transcript, the PDF transcript and the manifest of one conversation, built
// in memory and written together into one folder, so the folder gets all three files or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/messages/loader.hpp"
#include "engine/messages/store.hpp"
#include "engine/transcript/no_clobber.hpp"

namespace tarnik::transcript {

struct FileRecord {
  std::uint64_t bytes = 0;
  std::string sha256;  // lowercase hexadecimal, of exactly the bytes written
};

struct ExportOutcome {
  std::filesystem::path folder;
  std::filesystem::path text_path, pdf_path, manifest_path;
  std::array<core::platform::FileIdentity, 3> identities;  // of the three files as placed
  FileRecord text_file, pdf_file, manifest_file;
  std::string title;
  std::string time_zone;
  messages::HandleInclusion inclusion;
  std::optional<std::string> range_text;  // first and last message time, " – " between them
  messages::ExportCounts counts;
  std::uint64_t message_count = 0;
  std::uint64_t lines_escaped = 0;
  std::optional<messages::UtcTime> first_time, last_time;
};

// Once the options' stop is set the export ends at its next look with MessagesError::stopped(),
// and the folder holds none of its files. The files are placed under `record` (write_no_clobber)
// through `file_system`, under names that are not among `unavailable` (pick_output_names).
Expected<ExportOutcome, messages::MessagesError> export_conversation_files(
    const messages::Store& store, const messages::ExportSelection& selection, const messages::ExportOptions& options,
    const std::filesystem::path& folder, PlacingRecord* record = nullptr,
    core::platform::FileSystem& file_system = core::platform::system_file_system(),
    const std::set<std::string>& unavailable = {});

}  // namespace tarnik::transcript
