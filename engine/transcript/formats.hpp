// The fixed forms in which the transcripts, the manifest and the export result write times, counts
// and lists, and the small text splits they rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "engine/messages/chats.hpp"
#include "engine/messages/zones.hpp"

namespace tarnik::transcript {

// The moment of a message's optional date: nothing when it has none or it is no time.
std::optional<messages::UtcTime> moment_of(const std::optional<std::int64_t>& date);

std::string format_transcript_time(const messages::UtcTime& moment, messages::TimeZone zone);  // 2024-01-05 14:03:22
std::string format_zone_time(const messages::UtcTime& moment, messages::TimeZone zone);        // 2024-01-05 14:03:22 GMT
std::string format_local_time(const messages::UtcTime& moment, messages::TimeZone zone);       // 5 Jan 2024, 14:03:22 GMT
std::string format_local_iso(const messages::UtcTime& moment, messages::TimeZone zone);        // 2024-01-05T14:03:22+00:00

// format_transcript_time for many moments in one zone, most of them close together: the zone's
// offset is looked up again only when a moment falls outside the span over which the last one holds.
class TranscriptClock {
 public:
  explicit TranscriptClock(messages::TimeZone zone) : zone_(zone) {}
  // Appends format_transcript_time(moment) to `into`.
  void append(const messages::UtcTime& moment, std::string& into);

 private:
  messages::TimeZone zone_;
  date::sys_info info_{};
  bool known_ = false;
};

std::string group_thousands(std::uint64_t count);
std::string messages_count_text(std::uint64_t count);
std::string join_list(const std::vector<std::string>& items);
// Wraps text holding a right-to-left letter in U+2068 ... U+2069.
std::string isolate_rtl(std::string_view text);

// Breaks at LF, FF, CR (CR LF is one break), U+2028 and U+2029; the text after the last break is
// always a line of its own. The lines are views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);
std::string replace_object_marks(std::string_view text);

}  // namespace tarnik::transcript
