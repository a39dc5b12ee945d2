#include "engine/transcript/no_clobber.hpp"

#include <algorithm>

namespace tarnik::transcript {

using namespace messages;

namespace {

using core::platform::FileSystem;
using core::platform::TemporaryFile;
namespace fs = std::filesystem;

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == name.npos;
}

// Gives the written temporary file the final name without replacing anything there. `temporary_gone`
// tells whether the temporary name is still to be removed.
core::platform::FileResult place(FileSystem& files, TemporaryFile& temporary, const fs::path& final_path,
                                 bool& temporary_gone) {
  auto renamed = files.rename_no_replace(temporary.path, final_path);
  if (renamed) {
    temporary_gone = true;
    return {};
  }
  std::error_code error = renamed.error();
  if (core::platform::exclusive_rename_not_offered(error)) {
    auto linked = files.link(temporary.path, final_path);
    if (linked) {
      // The file is placed; a temporary name left behind is only clutter that clean-up removes.
      (void)files.remove(temporary.path);
      temporary_gone = true;
      return {};
    }
    error = linked.error();
  }
  if (!core::platform::placing_not_offered(error)) return unexpected(error);

  // Neither way is offered here: claim the final name with an empty file made exclusively, then
  // rename over it, which can only replace that placeholder.
  auto placeholder = files.create_exclusive(final_path, FileSystem::Access::write_only, 0666);
  if (!placeholder) return unexpected(placeholder.error());
  placeholder->close();
  temporary.file.close();
  if (auto moved = files.rename(temporary.path, final_path); !moved) {
    (void)files.remove(final_path);
    return unexpected(moved.error());
  }
  temporary_gone = true;
  return {};
}

// Writes one file through its temporary file and places it; the temporary file is gone afterwards,
// whatever happened.
Expected<fs::path, MessagesError> write_one(FileSystem& files, const fs::path& folder, const FileToWrite& file) {
  auto temporary = core::platform::create_temporary_file(files, folder, temporary_name_prefix,
                                                         temporary_name_random_chars, temporary_name_suffix,
                                                         temporary_name_attempts);
  if (!temporary) return unexpected(MessagesError::write_failed(temporary.error().error, temporary.error().path));

  fs::path final_path = folder / file.name;
  bool temporary_gone = false;
  auto written = [&]() -> core::platform::FileResult {
    TRY_VOID(files.write_all(temporary->file.get(), file.bytes));
    TRY_VOID(files.full_sync(temporary->file.get()));
    return place(files, *temporary, final_path, temporary_gone);
  }();
  if (!temporary_gone) (void)files.remove(temporary->path);
  if (!written) return unexpected(MessagesError::write_failed(written.error()));
  return final_path;
}

}  // namespace

Expected<std::array<fs::path, 3>, MessagesError> write_no_clobber(const fs::path& folder,
                                                                  const std::array<FileToWrite, 3>& files,
                                                                  FileSystem& file_system,
                                                                  const std::atomic<bool>* stop) {
  if (!std::all_of(files.begin(), files.end(), [](const FileToWrite& f) { return is_plain_file_name(f.name); }))
    return unexpected(MessagesError::write_failed(std::make_error_code(std::errc::invalid_argument)));

  std::array<fs::path, 3> placed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool stopped = stop && stop->load(std::memory_order_relaxed);
    auto path = stopped ? Expected<fs::path, MessagesError>(unexpected(MessagesError::stopped()))
                        : write_one(file_system, folder, files[i]);
    if (!path) {
      for (std::size_t j = 0; j < i; ++j) (void)file_system.remove(placed[j]);
      return unexpected(std::move(path).error());
    }
    placed[i] = std::move(*path);
  }
  return placed;
}

}  // namespace tarnik::transcript
