#include "engine/transcript/export.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <date/tz.h>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "engine/transcript/formats.hpp"
#include "engine/transcript/manifest.hpp"
#include "engine/transcript/no_clobber.hpp"
#include "engine/transcript/output_names.hpp"
#include "engine/transcript/pdf/document.hpp"
#include "engine/transcript/transcript.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

UtcTime now_utc() {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  return {std::chrono::sys_seconds{seconds.time_since_epoch()}, static_cast<std::uint32_t>(nanoseconds)};
}

// A file's fingerprint is taken a chunk at a time, the stop looked at before each.
constexpr std::size_t kFingerprintChunk = std::size_t{64} << 10;

// The file's length and fingerprint. OpenSSL fails to hash only when it cannot allocate, so that
// failure is reported as the write that cannot happen for want of memory.
Expected<FileRecord, MessagesError> record_of(std::span<const std::uint8_t> bytes, const ExportOptions& options) {
  core::Sha256 hash;
  for (std::size_t at = 0; at < bytes.size() || at == 0; at += kFingerprintChunk) {
    if (export_stopped(options, StopLook::Fingerprints)) return unexpected(MessagesError::stopped());
    hash.update(bytes.subspan(at, std::min(kFingerprintChunk, bytes.size() - at)));
  }
  auto digest = hash.finish();
  if (!digest) return unexpected(MessagesError::write_failed(std::make_error_code(std::errc::not_enough_memory)));
  return FileRecord{bytes.size(), core::hex_encode(*digest)};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Expected<ExportOutcome, MessagesError> export_conversation_files(const Store& store, const ExportSelection& selection,
                                                                 const ExportOptions& options,
                                                                 const std::filesystem::path& folder, PlacingRecord* record,
                                                                 core::platform::FileSystem& file_system,
                                                                 const std::set<std::string>& unavailable) {
  // The folder, links followed, must exist and be a folder.
  std::error_code error;
  auto status = std::filesystem::status(folder, error);
  if (error || !std::filesystem::exists(status)) return unexpected(MessagesError::folder_unusable("it does not exist"));
  if (!std::filesystem::is_directory(status)) return unexpected(MessagesError::folder_unusable("it is not a folder"));

  // The transcript, the moment the files are made at, and three names free in the folder.
  Transcript transcript = TRY(render_transcript_text(store, selection, options));
  const UtcTime made_at = now_utc();
  const std::string base = safe_file_name(transcript.conversation.row.title);
  auto names = TRY(pick_output_names(folder, base, unavailable));

  // The text, then the PDF and the manifest that record it, each fingerprinted once.
  const std::string& text = transcript.text;
  FileRecord text_record = TRY(record_of(bytes_of(text), options));
  const OutputFile text_file{names[0], text_record.bytes, text_record.sha256};
  std::string pdf = TRY(render_pdf(transcript, options, store, text_file, made_at));
  FileRecord pdf_record = TRY(record_of(bytes_of(pdf), options));
  std::string manifest = TRY(build_manifest(transcript, store, options, made_at, text_file,
                                            {names[1], pdf_record.bytes, pdf_record.sha256}));
  FileRecord manifest_record = TRY(record_of(bytes_of(manifest), options));

  // All three files are written, or none is.
  auto placed = TRY(write_no_clobber(folder,
                                     {FileToWrite{names[0], bytes_of(text), text_record.sha256},
                                      FileToWrite{names[1], bytes_of(pdf), pdf_record.sha256},
                                      FileToWrite{names[2], bytes_of(manifest), manifest_record.sha256}},
                                     file_system, options.stop.get(), record));
  const auto& paths = placed.paths;

  const LoadedConversation& c = transcript.conversation;
  ExportOutcome outcome;
  outcome.folder = folder;
  outcome.text_path = paths[0];
  outcome.pdf_path = paths[1];
  outcome.manifest_path = paths[2];
  outcome.identities = placed.identities;
  outcome.text_file = std::move(text_record);
  outcome.pdf_file = std::move(pdf_record);
  outcome.manifest_file = std::move(manifest_record);
  outcome.title = c.row.title;
  outcome.time_zone = transcript.zone->name();
  outcome.inclusion = c.inclusion;
  if (c.first_time && c.last_time)
    outcome.range_text = format_local_time(*c.first_time, transcript.zone) + " \u2013 " +
                         format_local_time(*c.last_time, transcript.zone);
  outcome.counts = c.counts;
  outcome.message_count = c.messages.size();
  outcome.lines_escaped = transcript.lines_escaped;
  outcome.first_time = c.first_time;
  outcome.last_time = c.last_time;
  return outcome;
}

}  // namespace tarnik::transcript
