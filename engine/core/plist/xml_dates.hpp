// The XML form of a property-list date: "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/plist/value.hpp"

namespace tarnik::core::plist {

std::optional<Date> parse_xml_date(std::string_view text);
// Fractions of a second are dropped (rounded toward the past).
std::string format_xml_date(Date date);

}  // namespace tarnik::core::plist
