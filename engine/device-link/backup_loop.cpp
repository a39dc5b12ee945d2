// The two raw streams of a backup, which follow the request frames that announce them. All integers
// are big-endian.
//
// UploadFiles, phone to host, after a "DLMessageUploadFiles" frame; per file:
//   4 + a        a (u32; 0 ends the stream), then the file's first name (read, not used)
//   4 + b        b (u32; 0 ends the stream), then the file's path relative to the backup folder
//   records      n (u32), a code byte, then n - 1 bytes:
//                  code 0x0C: the next part of the file's content;
//                  code 0x00: the normal end (nothing follows the code);
//                  any other code: the phone's error, its n - 1 bytes a text, read and dropped;
//                  a length of 0 after a record also ends the file, with no code byte.
// A file whose first record length is 0 is skipped: nothing is made and nobody is told.
// Names are UTF-8, every invalid byte read as U+FFFD.
//
// DownloadFiles, host to phone, after a "DLMessageDownloadFiles" request; per file:
//   4 + m        m (u32), then the file's name exactly as the phone gave it
//   4 + 1 + k    k + 1 (u32), code 0x0C, then k bytes of the file (1 <= k <= 32,768), any number
//   4 + 1        the u32 1, then code 0x00: the end of the file
//   4 + 1 + t    or instead t + 1 (u32), code 0x06, then t bytes of error text (also after data)
// and after the last file the u32 0.
#include "engine/device-link/backup_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "engine/core/bytes.hpp"
#include "engine/core/utf8.hpp"
#include "engine/device-link/backup_progress.hpp"

namespace tarnik::link {
namespace {

namespace fs = std::filesystem;
using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;

constexpr std::int64_t kStatusOk = 0;
constexpr std::int64_t kStatusFailed = -1;
constexpr std::int64_t kStatusNoSuchFile = -6;
constexpr std::int64_t kStatusMulti = -13;

// Seconds from 1970-01-01 to 2001-01-01, where property-list dates count from.
constexpr std::int64_t kPlistEpoch = 978'307'200;

using Result = Expected<void, LinkError>;

// What the host answers a request with.
struct Answer {
  std::int64_t code = kStatusOk;
  std::optional<std::string> text;
  std::optional<Value> value;
};

struct Loop {
  DeviceConnection& connection;
  fs::path folder;
  BackupDelegate& delegate;
  ProgressTracker tracker;
  std::vector<std::uint8_t> buffer;  // one piece of an upload's record at a time, and what follows it
  // A byte of the upload stream read ahead of its turn: the first byte of the length that follows a
  // file ended by a record length of 0.
  std::optional<std::uint8_t> carried;
};

// The host path of a path the phone names; none when it holds a NUL byte, which would end it early
// once it reaches the system.
std::optional<fs::path> host_path(const Loop& loop, std::string_view device_path) {
  if (device_path.find('\0') != std::string_view::npos) return std::nullopt;
  return join_device_path(loop.folder, device_path);
}

Task<Result> read_exact(DeviceConnection& connection, std::span<std::uint8_t> bytes) {
  CO_TRY(auto stream, connection.stream());
  co_return socket_result(co_await core::async::read_exact(*stream, bytes));
}

// A length of the upload stream. Its first byte may have been read with the record before.
Task<Expected<std::uint32_t, LinkError>> read_length(Loop& loop) {
  CO_TRY(auto stream, loop.connection.stream());
  if (!loop.carried) co_return socket_result(co_await core::async::read_big_endian<std::uint32_t>(*stream));
  std::uint8_t bytes[4] = {*std::exchange(loop.carried, std::nullopt)};
  CO_TRY_VOID(socket_result(co_await core::async::read_exact(*stream, std::span(bytes).subspan(1))));
  co_return *core::read_be<std::uint32_t>(bytes, 0);
}

// A name of the upload stream, refused before it is read when it is longer than names can be.
Task<Expected<std::string, LinkError>> read_name_bytes(DeviceConnection& connection, std::uint32_t length) {
  if (length > kMaxUploadName)
    co_return unexpected(LinkError::unexpected_response(
        fmt::format("an upload name of {} bytes, more than the {} allowed", length, kMaxUploadName)));
  std::string raw(length, '\0');
  CO_TRY_VOID(co_await read_exact(connection, std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size())));
  co_return core::utf8_lossy(raw);
}

Result write_to(ByteWriter& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = writer.write(bytes);
    if (!n) return unexpected(LinkError::internal(n.error()));
    // A writer that takes nothing would be asked forever.
    if (*n == 0) return unexpected(LinkError::InternalError{"the file's writer took no bytes"});
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

// What follows a data record: the next record's length and its code byte.
struct NextRecord {
  std::uint32_t length = 0;
  std::uint8_t code = 0;
};

// The next bytes of the upload stream, at most `scratch.size()` of them: lent by a stream that
// reads ahead (valid until the connection is next read), else read into `scratch` and filled whole.
Task<Expected<std::span<const std::uint8_t>, LinkError>> read_piece(DeviceConnection& connection,
                                                                   std::span<std::uint8_t> scratch) {
  CO_TRY(auto stream, connection.stream());
  CO_TRY(auto view, socket_result(co_await stream->read_view(scratch)));
  if (view.empty()) co_return unexpected(LinkError::socket(core::IoError::unexpected_eof("the stream ended early")));
  if (view.data() != scratch.data() || view.size() == scratch.size()) co_return view;
  CO_TRY_VOID(socket_result(co_await core::async::read_exact(*stream, scratch.subspan(view.size()))));
  co_return std::span<const std::uint8_t>(scratch);
}

// Reads the `length` bytes of a data record into the writer, in pieces of at most kRawPiece bytes,
// and with its last piece the five bytes that always follow a data record: the next record's length
// and then its code, or (after a length of 0, which ends the file) the first byte of the next file's
// name length, which is carried to the next read. One read per record instead of three; over a
// stream that reads ahead, the pieces go to the writer from its buffer, uncopied.
Task<Expected<NextRecord, LinkError>> read_data_record(Loop& loop, std::uint64_t length, ByteWriter& writer) {
  std::uint8_t after[5];
  std::size_t after_read = 0;  // of the five bytes after the record
  while (length > 0) {
    std::size_t piece = std::min<std::uint64_t>(length, kRawPiece);
    bool last = piece == length;
    CO_TRY(auto bytes, co_await read_piece(loop.connection, std::span(loop.buffer).first(piece + (last ? 5 : 0))));
    auto data = bytes.first(std::min<std::uint64_t>(bytes.size(), length));
    CO_TRY_VOID(write_to(writer, data));
    length -= data.size();
    // Only the piece that ends the record reaches past it.
    auto past = bytes.subspan(data.size());
    std::copy(past.begin(), past.end(), after);
    after_read = past.size();
  }
  if (after_read < 5) {
    CO_TRY_VOID(co_await read_exact(loop.connection, std::span(after).subspan(after_read)));
  }
  NextRecord next{*core::read_be<std::uint32_t>(after, 0), after[4]};
  if (next.length == 0) loop.carried = next.code;
  co_return next;
}

// A length-prefixed part of the DownloadFiles stream: the length of `code` and `body` together
// (code omitted for a name part), then both.
std::vector<std::uint8_t> download_part(std::optional<std::uint8_t> code, std::string_view body) {
  std::vector<std::uint8_t> part(4 + (code ? 1 : 0) + body.size());
  core::write_be(part.data(), static_cast<std::uint32_t>(part.size() - 4));
  std::size_t at = 4;
  if (code) part[at++] = *code;
  std::copy(body.begin(), body.end(), part.begin() + static_cast<std::ptrdiff_t>(at));
  return part;
}

Task<Result> send_file_error_record(Loop& loop, std::string_view text) {
  auto record = download_part(kErrorRecord, text);
  co_return co_await write_raw(loop.connection, record);
}

void report_step(Loop& loop, std::uint64_t message_bytes, ProgressFraction fraction, std::optional<double> percent) {
  loop.delegate.report_progress(estimate_backup_progress(loop.tracker, message_bytes, fraction, percent));
}

// After `message_bytes` more bytes: a report when a step's worth has moved since the last one.
void report_if_due(Loop& loop, std::uint64_t message_bytes, ProgressFraction fraction, std::optional<double> percent) {
  std::uint64_t moved = loop.tracker.base_bytes + message_bytes;
  if (moved - loop.tracker.reported_bytes < kProgressStep) return;
  loop.tracker.reported_bytes = moved;
  report_step(loop, message_bytes, fraction, percent);
}

Value error_entry(const std::string& text, std::int64_t code) {
  Dictionary entry;
  entry.insert("DLFileErrorString", Value(text));
  entry.insert("DLFileErrorCode", Value(code));
  return Value(std::move(entry));
}

// Sends the files named in `files` (element 1 of the request) as a DownloadFiles stream.
Task<Expected<Answer, LinkError>> send_downloads(Loop& loop, const Array* files, std::optional<double> percent) {
  Dictionary failures;
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> record(5 + kDownloadBuffer, 0);
  const std::uint64_t count = files ? files->size() : 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::string* name = (*files)[index].string();
    if (name != nullptr) {
      auto name_part = download_part(std::nullopt, *name);
      CO_TRY_VOID(co_await write_raw(loop.connection, name_part));

      auto path = host_path(loop, *name);
      Expected<std::unique_ptr<ByteReader>, LinkError> reader = unexpected(LinkError(LinkError::InvalidString{}));
      if (path) reader = co_await loop.delegate.open_for_read(*path);
      if (!reader) {
        std::int64_t code = reader.error().is<LinkError::NotFound>() ? kStatusNoSuchFile : kStatusFailed;
        std::string text = reader.error().text();
        CO_TRY_VOID(co_await send_file_error_record(loop, text));
        failures.set(*name, error_entry(text, code));
      } else {
        for (;;) {
          auto n = (*reader)->read(std::span(record).subspan(5));
          if (!n) {
            std::string text = n.error().text();
            CO_TRY_VOID(co_await send_file_error_record(loop, text));
            failures.set(*name, error_entry(text, kStatusFailed));
            break;
          }
          std::size_t k = std::min(*n, kDownloadBuffer);
          if (k == 0) {
            const std::uint8_t end[5] = {0, 0, 0, 1, kEndRecord};
            CO_TRY_VOID(co_await write_raw(loop.connection, end));
            break;
          }
          // The record's header goes right before its bytes, so the record is one write.
          core::write_be(record.data(), static_cast<std::uint32_t>(k + 1));
          record[4] = kDataRecord;
          CO_TRY_VOID(co_await write_raw(loop.connection, std::span(record).first(5 + k)));
          bytes += k;
          report_if_due(loop, bytes, {index, count, false}, percent);
        }
      }
    }
    report_step(loop, bytes, {index + 1, count, false}, percent);
  }
  const std::uint8_t last[4] = {0, 0, 0, 0};
  CO_TRY_VOID(co_await write_raw(loop.connection, last));
  loop.delegate.report_progress(finish_message_progress(loop.tracker, bytes, 0, percent));
  if (failures.empty()) co_return Answer{kStatusOk, std::nullopt, Value(Dictionary())};
  co_return Answer{kStatusMulti, "Multi status", Value(std::move(failures))};
}

// Receives an UploadFiles stream, each file through a writer of the delegate's.
Task<Expected<Answer, LinkError>> receive_uploads(Loop& loop, std::uint64_t announced, std::optional<double> percent) {
  DeviceConnection& connection = loop.connection;
  CO_TRY(core::async::ByteStream* stream, connection.stream());
  std::uint64_t bytes = 0;
  for (;;) {
    CO_TRY(auto first_length, co_await read_length(loop));
    if (first_length == 0) break;
    CO_TRY_VOID(co_await read_name_bytes(connection, first_length));
    CO_TRY(auto name_length, co_await read_length(loop));
    if (name_length == 0) break;
    CO_TRY(auto name, co_await read_name_bytes(connection, name_length));
    auto path = host_path(loop, name);
    if (!path) co_return unexpected(LinkError::unexpected_response("an uploaded file's name holds a NUL byte"));

    if (path->has_parent_path()) (void)co_await loop.delegate.create_folder(path->parent_path());
    CO_TRY(auto first_record, co_await read_length(loop));
    if (first_record == 0) continue;  // a file without records is skipped
    CO_TRY(auto first_code, socket_result(co_await core::async::read_big_endian<std::uint8_t>(*stream)));

    (void)co_await loop.delegate.remove_item(*path);
    CO_TRY(auto writer, co_await loop.delegate.create_for_write(*path));
    NextRecord record{first_record, first_code};
    while (record.code == kDataRecord) {
      CO_TRY(auto next, co_await read_data_record(loop, record.length - 1, *writer));
      bytes += record.length - 1;
      report_if_due(loop, bytes, {bytes, announced, true}, percent);
      record = next;
      if (record.length == 0) break;
    }
    loop.delegate.file_finished(name);
    // An error record's text is read and dropped.
    if (record.length > 0 && record.code != kEndRecord && record.code != kDataRecord) {
      CO_TRY_VOID(socket_result(co_await core::async::discard(*stream, record.length - 1, loop.buffer)));
    }
  }
  loop.delegate.report_progress(finish_message_progress(loop.tracker, bytes, announced, percent));
  co_return Answer{kStatusOk, std::nullopt, Value(Dictionary())};
}

Task<Answer> create_directory(Loop& loop, const Array& message) {
  const std::string* name = message.size() > 1 ? message[1].string() : nullptr;
  auto path = name ? host_path(loop, *name) : std::nullopt;
  if (!path) co_return Answer{kStatusFailed, std::nullopt, std::nullopt};
  auto made = co_await loop.delegate.create_folder(*path);
  co_return Answer{made ? kStatusOk : kStatusFailed, std::nullopt, std::nullopt};
}

Task<Answer> move_items(Loop& loop, const Array& message) {
  const Dictionary* moves = message.size() > 1 ? message[1].dictionary() : nullptr;
  if (moves == nullptr) co_return Answer{kStatusFailed, std::nullopt, Value(Dictionary())};
  for (const auto& entry : *moves) {
    const std::string* target = entry.value.string();
    if (target == nullptr) continue;
    auto from = host_path(loop, entry.key);
    auto to = host_path(loop, *target);
    if (!from || !to) co_return Answer{kStatusFailed, std::nullopt, Value(Dictionary())};
    if (to->has_parent_path()) (void)co_await loop.delegate.create_folder(to->parent_path());
    auto moved = co_await loop.delegate.move_item(*from, *to);
    if (!moved) co_return Answer{kStatusFailed, std::nullopt, Value(Dictionary())};
  }
  co_return Answer{kStatusOk, std::nullopt, Value(Dictionary())};
}

Task<Answer> remove_items(Loop& loop, const Array& message) {
  const Array* items = message.size() > 1 ? message[1].array() : nullptr;
  if (items == nullptr) co_return Answer{kStatusFailed, std::nullopt, Value(Dictionary())};
  for (const Value& item : *items) {
    const std::string* name = item.string();
    if (name == nullptr) continue;
    auto path = host_path(loop, *name);
    if (!path) co_return Answer{kStatusFailed, std::nullopt, Value(Dictionary())};
    if (!co_await loop.delegate.item_exists(*path)) continue;
    auto removed = co_await loop.delegate.remove_item(*path);
    if (!removed) co_return Answer{kStatusFailed, std::nullopt, Value(Dictionary())};
  }
  co_return Answer{kStatusOk, std::nullopt, Value(Dictionary())};
}

Task<Answer> handle_copy_item(Loop& loop, const Array& message) {
  const std::string* source = message.size() > 2 ? message[1].string() : nullptr;
  const std::string* target = message.size() > 2 ? message[2].string() : nullptr;
  auto from = source ? host_path(loop, *source) : std::nullopt;
  auto to = target ? host_path(loop, *target) : std::nullopt;
  if (!from || !to) co_return Answer{kStatusFailed, std::nullopt, Value(Dictionary())};
  if (to->has_parent_path()) (void)co_await loop.delegate.create_folder(to->parent_path());
  auto copied = co_await loop.delegate.copy_item(*from, *to);
  co_return Answer{copied ? kStatusOk : kStatusFailed, std::nullopt, Value(Dictionary())};
}

Value listing_entry(const FolderEntry& entry) {
  Dictionary facts;
  const char* type = entry.is_folder ? "DLFileTypeDirectory" : entry.is_file ? "DLFileTypeRegular" : "DLFileTypeUnknown";
  facts.insert("DLFileType", Value(type));
  facts.insert("DLFileSize", core::plist::integer_value(entry.size));
  if (entry.modified) {
    double seconds = static_cast<double>(entry.modified->seconds - kPlistEpoch) +
                     static_cast<double>(entry.modified->nanoseconds) / 1e9;
    facts.insert("DLFileModificationDate", Value(core::plist::Date{seconds}));
  }
  return Value(std::move(facts));
}

Task<Answer> contents_of_directory(Loop& loop, const Array& message) {
  Dictionary listing;
  const std::string* name = message.size() > 1 ? message[1].string() : nullptr;
  auto path = name ? host_path(loop, *name) : std::nullopt;
  if (path) {
    auto entries = co_await loop.delegate.list_folder(*path);
    if (entries)
      for (const FolderEntry& entry : *entries) listing.set(entry.name, listing_entry(entry));
  }
  co_return Answer{kStatusOk, std::nullopt, Value(std::move(listing))};
}

// The element that carries a request's percent, by the request's name.
std::optional<std::size_t> percent_index(std::string_view name) {
  if (name == "DLMessageUploadFiles") return 2;
  if (name == "DLMessageDownloadFiles" || name == "DLMessageMoveFiles" || name == "DLMessageMoveItems" ||
      name == "DLMessageRemoveFiles" || name == "DLMessageRemoveItems")
    return 3;
  return std::nullopt;
}

Task<Expected<Answer, LinkError>> handle(Loop& loop, const std::string& name, const Array& message,
                                         std::optional<double> percent) {
  if (name == "DLMessageDownloadFiles")
    co_return co_await send_downloads(loop, message.size() > 1 ? message[1].array() : nullptr, percent);
  if (name == "DLMessageUploadFiles") {
    std::uint64_t announced = 0;
    if (message.size() > 3) announced = message[3].unsigned_integer().value_or(0);
    co_return co_await receive_uploads(loop, announced, percent);
  }
  if (name == "DLMessageCreateDirectory") co_return co_await create_directory(loop, message);
  if (name == "DLMessageMoveFiles" || name == "DLMessageMoveItems") co_return co_await move_items(loop, message);
  if (name == "DLMessageRemoveFiles" || name == "DLMessageRemoveItems") co_return co_await remove_items(loop, message);
  if (name == "DLMessageCopyItem") co_return co_await handle_copy_item(loop, message);
  if (name == "DLContentsOfDirectory") co_return co_await contents_of_directory(loop, message);
  if (name == "DLMessageGetFreeDiskSpace")
    co_return Answer{kStatusOk, std::nullopt, core::plist::integer_value(loop.delegate.free_disk_space(loop.folder))};
  co_return Answer{kStatusFailed, "Operation not supported", std::nullopt};
}

}  // namespace

fs::path join_device_path(const fs::path& root, std::string_view device_path) {
  fs::path joined = root;
  while (!device_path.empty()) {
    std::size_t slash = device_path.find('/');
    std::string_view component = device_path.substr(0, slash);
    if (!component.empty() && component != "." && component != "..") joined /= fs::path(component);
    if (slash == std::string_view::npos) break;
    device_path.remove_prefix(slash + 1);
  }
  return joined;
}

Task<Expected<std::optional<Dictionary>, LinkError>> process_backup_messages(DeviceConnection& connection,
                                                                             fs::path backup_folder,
                                                                             BackupDelegate& delegate) {
  Loop loop{connection, std::move(backup_folder), delegate, {}, std::vector<std::uint8_t>(kRawPiece + 5), {}};
  for (;;) {
    CO_TRY(auto message, co_await read_dl_message(connection));
    const std::string& name = message.name;
    const Array& elements = message.message;
    if (name == "DLMessageProcessMessage") {
      const Dictionary* final_status = elements.size() > 1 ? elements[1].dictionary() : nullptr;
      if (final_status == nullptr) co_return std::optional<Dictionary>();
      co_return std::optional<Dictionary>(*final_status);
    }
    if (name == "DLMessageDisconnect") co_return std::optional<Dictionary>();

    std::optional<double> percent;
    if (auto index = percent_index(name); index && *index < elements.size())
      percent = usable_percent(elements[*index].real());

    CO_TRY(auto answer, co_await handle(loop, name, elements, percent));
    CO_TRY_VOID(co_await send_status_response(connection, answer.code, std::move(answer.text),
                                              std::move(answer.value)));
    // The transfers report their own ends; the other requests with a percent (moves and removals)
    // move the estimate here.
    if (percent && name != "DLMessageUploadFiles" && name != "DLMessageDownloadFiles")
      delegate.report_progress(finish_message_progress(loop.tracker, 0, 0, percent));
  }
}

Task<Expected<std::optional<Dictionary>, LinkError>> request_backup(MobileBackup2Client& client, fs::path backup_folder,
                                                                    std::optional<std::string> source_identifier,
                                                                    std::optional<Dictionary> options,
                                                                    BackupDelegate& delegate) {
  DeviceConnection& connection = client.connection;
  std::optional<std::string> source = source_identifier ? source_identifier : connection.udid();
  if (!source) co_return unexpected(LinkError::InvalidHostID{});
  (void)co_await delegate.create_folder(join_device_path(backup_folder, *source));

  Dictionary request;
  if (connection.udid()) request.insert("TargetIdentifier", Value(*connection.udid()));
  request.insert("SourceIdentifier", Value(*source));
  if (options) request.insert("Options", Value(std::move(*options)));
  CO_TRY_VOID(co_await send_process_message(connection, "Backup", std::move(request)));
  co_return co_await process_backup_messages(connection, std::move(backup_folder), delegate);
}

}  // namespace tarnik::link
