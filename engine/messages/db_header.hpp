// The first 100 bytes of an SQLite database file, as far as this reader looks at them:
//
//   offset 0   16 bytes  "SQLite format 3" and a zero byte
//   offset 16   2 bytes  page size, big-endian; the value 1 means 65536
//   offset 18   1 byte   file format write version (1 rollback journal, 2 write-ahead log)
//   offset 19   1 byte   file format read version (the same values)
#pragma once

#include <cstdint>
#include <span>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"

namespace tarnik::messages {

inline constexpr std::size_t kDatabaseHeaderSize = 100;
inline constexpr std::size_t kWriteVersionOffset = 18;
inline constexpr std::size_t kReadVersionOffset = 19;

// The page size of a database image, or NotAMessagesDatabase with "too short", "no SQLite header"
// or "impossible page size".
Expected<std::uint32_t, MessagesError> database_page_size(std::span<const std::uint8_t> image);

}  // namespace tarnik::messages
