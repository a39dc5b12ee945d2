#include "engine/transcript/no_clobber.hpp"

#include <algorithm>

#include "engine/core/hash.hpp"
#include "engine/messages/export_options.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

using core::platform::FileDescriptor;
using core::platform::FileIdentity;
using core::platform::FileSystem;
namespace fs = std::filesystem;

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == name.npos;
}

bool stopped(const std::atomic<bool>* stop) { return export_stopped(stop, StopLook::Writing); }

bool name_taken(std::error_code error) {
  return error == std::errc::file_exists || error == std::errc::address_in_use;
}

Expected<fs::path, std::error_code> draw_temporary(const fs::path& folder) {
  auto name = core::platform::random_file_name(temporary_name_prefix, temporary_name_random_chars,
                                               temporary_name_suffix);
  if (!name) return unexpected(name.error());
  return folder / *name;
}

// One call's three files, from their temporary names to their final ones. Whatever fails, fail()
// takes away what the call made, and clears the record only when all of it has gone.
class Placing {
 public:
  Placing(FileSystem& files, const fs::path& folder, PlacingRecord* record)
      : files_(files), folder_(folder), record_(record) {}

  // Draws the three temporary names, records them, then makes each file exclusively; a name found
  // taken is drawn again and recorded again before it is tried.
  Expected<void, MessagesError> make_temporaries() {
    for (fs::path& path : temporaries_) {
      auto drawn = draw_temporary(folder_);
      if (!drawn) return fail(MessagesError::write_failed(drawn.error(), folder_));
      path = std::move(*drawn);
    }
    if (auto recorded = record_begin(); !recorded) return fail(MessagesError::write_failed(recorded.error()));
    for (std::size_t i = 0; i < temporaries_.size(); ++i) {
      for (std::size_t attempts = 1;; ++attempts) {
        auto created = files_.create_exclusive(temporaries_[i], FileSystem::Access::read_write, 0600);
        if (created) {
          descriptors_[i] = std::move(*created);
          made_[i] = true;
          break;
        }
        if (!name_taken(created.error())) return fail(MessagesError::write_failed(created.error(), temporaries_[i]));
        if (attempts >= temporary_name_attempts)
          return fail(MessagesError::write_failed(
              core::platform::make_error_code(core::platform::FileErrc::too_many_temporary_files), folder_));
        auto drawn = draw_temporary(folder_);
        if (!drawn) return fail(MessagesError::write_failed(drawn.error(), folder_));
        temporaries_[i] = std::move(*drawn);
        if (auto recorded = record_begin(); !recorded) return fail(MessagesError::write_failed(recorded.error()));
      }
    }
    return {};
  }

  // Writes one file's bytes a chunk at a time and syncs them.
  Expected<void, MessagesError> write(std::size_t i, std::span<const std::uint8_t> bytes, const std::atomic<bool>* stop) {
    for (std::size_t at = 0; at < bytes.size(); at += write_chunk_bytes) {
      if (stopped(stop)) return fail(MessagesError::stopped());
      const auto chunk = bytes.subspan(at, std::min(write_chunk_bytes, bytes.size() - at));
      if (auto written = files_.write_all(descriptors_[i].get(), chunk); !written)
        return fail(MessagesError::write_failed(written.error()));
    }
    if (auto synced = files_.full_sync(descriptors_[i].get()); !synced)
      return fail(MessagesError::write_failed(synced.error()));
    if (stopped(stop)) return fail(MessagesError::stopped());
    return {};
  }

  // Completes the record, gives the three files their names back to back and syncs the folder.
  Expected<PlacedFiles, MessagesError> place_all(const std::array<FileToWrite, 3>& files, const std::atomic<bool>* stop) {
    PlacedFiles placed;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto identity = files_.file_identity(temporaries_[i]);
      if (!identity) return fail(MessagesError::write_failed(identity.error()));
      placed.identities[i] = *identity;
      placed.paths[i] = folder_ / files[i].name;
      placed.sha256s[i] = files[i].sha256;
      if (placed.sha256s[i].empty()) {
        auto digest = core::sha256_hex(files[i].bytes);
        // OpenSSL fails only for want of memory.
        if (!digest) return fail(MessagesError::write_failed(std::make_error_code(std::errc::not_enough_memory)));
        placed.sha256s[i] = std::move(*digest);
      }
    }
    if (stopped(stop)) return fail(MessagesError::stopped());
    if (record_) {
      if (auto recorded = record_->complete(placed); !recorded)
        return fail(MessagesError::write_failed(recorded.error()));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (auto done = place(i, placed.paths[i]); !done) return fail(MessagesError::write_failed(done.error()));
    }
    // Not made until its names are on the disk: a folder that cannot be synced fails the call.
    if (auto synced = files_.sync_folder(folder_); !synced) return fail(MessagesError::write_failed(synced.error()));
    if (record_) record_->clear();
    return placed;
  }

 private:
  core::platform::FileResult record_begin() {
    if (!record_) return {};
    return record_->begin(folder_, temporaries_);
  }

  // Gives temporary file `i` the final name without replacing anything there.
  core::platform::FileResult place(std::size_t i, const fs::path& final_path) {
    const fs::path& temporary = temporaries_[i];
    auto renamed = files_.rename_no_replace(temporary, final_path);
    if (renamed) return placed(i, final_path);
    std::error_code error = renamed.error();
    if (core::platform::exclusive_rename_not_offered(error)) {
      auto linked = files_.link(temporary, final_path);
      if (linked) {
        // The file is placed; a temporary name that stays is tried again should the call fail.
        const bool left = !files_.remove(temporary);
        return placed(i, final_path, left);
      }
      error = linked.error();
    }
    if (!core::platform::placing_not_offered(error)) return unexpected(error);

    // Neither way is offered here: claim the final name with an empty file made exclusively, then
    // rename over it, which can only replace that placeholder.
    auto placeholder = files_.create_exclusive(final_path, FileSystem::Access::write_only, 0666);
    if (!placeholder) return unexpected(placeholder.error());
    placeholder->close();
    descriptors_[i].close();
    if (auto moved = files_.rename(temporary, final_path); !moved) {
      (void)files_.remove(final_path);
      return unexpected(moved.error());
    }
    return placed(i, final_path);
  }

  core::platform::FileResult placed(std::size_t i, const fs::path& final_path, bool temporary_left = false) {
    made_[i] = temporary_left;
    placed_[i] = final_path;
    return {};
  }

  // Removes the files placed and the temporary files still there and syncs the folder, then clears
  // the record when nothing is left, for good; answers `error`.
  unexpected<MessagesError> fail(MessagesError error) {
    bool all_gone = true, any = false;
    auto take_away = [&](const fs::path& path) {
      if (path.empty()) return;
      any = true;
      if (!core::platform::removed_or_absent(files_.remove(path))) all_gone = false;
    };
    for (std::size_t i = 0; i < temporaries_.size(); ++i) {
      descriptors_[i].close();
      take_away(placed_[i]);
      if (made_[i]) take_away(temporaries_[i]);
    }
    if (any && all_gone && !files_.sync_folder(folder_)) all_gone = false;
    if (record_ && all_gone) record_->clear();
    return unexpected(std::move(error));
  }

  FileSystem& files_;
  const fs::path& folder_;
  PlacingRecord* record_;
  std::array<fs::path, 3> temporaries_;
  std::array<bool, 3> made_{};  // the temporary file stands under its name, not yet placed
  std::array<FileDescriptor, 3> descriptors_;
  std::array<fs::path, 3> placed_;
};

}  // namespace

Expected<PlacedFiles, MessagesError> write_no_clobber(const fs::path& folder, const std::array<FileToWrite, 3>& files,
                                                      FileSystem& file_system, const std::atomic<bool>* stop,
                                                      PlacingRecord* record) {
  if (!std::all_of(files.begin(), files.end(), [](const FileToWrite& f) { return is_plain_file_name(f.name); }))
    return unexpected(MessagesError::write_failed(std::make_error_code(std::errc::invalid_argument)));
  if (stopped(stop)) return unexpected(MessagesError::stopped());

  Placing placing(file_system, folder, record);
  TRY_VOID(placing.make_temporaries());
  for (std::size_t i = 0; i < files.size(); ++i) TRY_VOID(placing.write(i, files[i].bytes, stop));
  return placing.place_all(files, stop);
}

}  // namespace tarnik::transcript
