/*
 * Accepts a database image only when its length, signature and page size are plausible, and
 * returns the page size as a plain number.
 */
#include "engine/messages/db_header.hpp"

#include <bit>
#include <cstring>

#include "engine/core/bytes.hpp"

namespace tarnik::messages {

Expected<std::uint32_t, MessagesError> database_page_size(std::span<const std::uint8_t> image) {
  if (image.size() < kDatabaseHeaderSize) return unexpected(MessagesError::not_a_messages_database("too short"));
  if (std::memcmp(image.data(), "SQLite format 3\0", 16) != 0)
    return unexpected(MessagesError::not_a_messages_database("no SQLite header"));
  // Dereferenced unchecked, because the length test above guarantees bytes 16 and 17.
  std::uint32_t page_size = *core::read_be<std::uint16_t>(image, 16);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || !std::has_single_bit(page_size))
    return unexpected(MessagesError::not_a_messages_database("impossible page size"));
  return page_size;
}

}  // namespace tarnik::messages
