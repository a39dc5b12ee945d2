#include "engine/messages/zones.hpp"

#include <date/tz.h>

namespace tarnik::messages {

Expected<TimeZone, MessagesError> parse_time_zone(std::string_view name) try {
  for (const auto& zone : date::get_tzdb().zones)
    if (zone.name() == name) return &zone;
  return unexpected(MessagesError::unknown_time_zone(std::string(name)));
} catch (const std::exception&) {
  // No readable time-zone database: no name is known.
  return unexpected(MessagesError::unknown_time_zone(std::string(name)));
}

}  // namespace tarnik::messages
