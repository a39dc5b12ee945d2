// The backup the reading benchmarks have the simulated phone send: a small phone's messages and
// contacts, as the builder makes a plain backup of them, beside generated files in 32 KiB records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/backup.hpp"
#include "tests/support/messages_db.hpp"
#include "tools/phone-sim/backup_exchange.hpp"

namespace tarnik::bench {

inline constexpr std::uint32_t kRecord = 32'768;
inline constexpr std::uint64_t kFileSize = std::uint64_t{64} << 20;
inline constexpr std::size_t kFlatFiles = 64;

inline test_support::BuiltBackup kept_databases() {
  test_support::MessagesDbBuilder db;
  auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
  auto chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
  for (int i = 0; i < 2000; ++i)
    db.add_message({.guid = "M" + std::to_string(i), .in_chat = chat, .text = "message " + std::to_string(i),
                    .handle_id = ann, .date = 100 + i});
  return test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}});
}

// The built backup's files and `files` generated ones sharing `generated` bytes, for the phone `udid`.
inline phone_sim::BackupUpload upload_of(const test_support::BuiltBackup& backup, std::uint64_t generated,
                                         std::size_t files, const std::string& udid) {
  phone_sim::BackupUpload upload{.udid = udid, .record_size = kRecord};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  const std::uint64_t each = generated / files;
  for (std::size_t n = 0; n < files; ++n) {
    char name[48];
    std::snprintf(name, sizeof name, "%02zx/%040zx", n % 256, n);
    upload.generated.push_back({.path = name,
                                .size = n + 1 == files ? generated - each * (files - 1) : each,
                                .seed = static_cast<std::uint32_t>(n),
                                .record_size = kRecord});
  }
  return upload;
}

}  // namespace tarnik::bench
