// IANA time zones from the system's time-zone database. A name from outside is matched against
// the database's own list of names, exactly; it never becomes part of a path.
#pragma once

#include <string_view>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"

namespace date {
class time_zone;
}

namespace tarnik::messages {

using TimeZone = const date::time_zone*;

Expected<TimeZone, MessagesError> parse_time_zone(std::string_view name);

}  // namespace tarnik::messages
