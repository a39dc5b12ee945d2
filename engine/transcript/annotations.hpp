// The body lines of one message in a transcript: its text, split into lines and escaped, with
// one-line annotations in square brackets for what the text alone cannot show.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/messages/loader.hpp"
#include "engine/messages/zones.hpp"

namespace tarnik::transcript {

// A reply or reaction target outside the loaded messages, read from the database.
struct LookedUpTarget {
  std::optional<std::int64_t> date;
  std::optional<std::string> text;
};
using TargetLookup = std::unordered_map<std::string, LookedUpTarget>;

struct Annotation {
  std::vector<std::string> lines;
  std::uint64_t escaped = 0;
  bool stopped = false;  // the stop was heard within the message: the lines are unfinished
};

// What annotating reads besides the message: the loaded messages (found by guid, first one wins),
// the looked-up targets and the zone.
class AnnotationContext {
 public:
  AnnotationContext(const std::vector<messages::LoadedMessage>& messages, const TargetLookup& targets,
                    messages::TimeZone zone);
  const messages::LoadedMessage* find(std::string_view guid) const;
  const TargetLookup& targets() const { return targets_; }
  messages::TimeZone zone() const { return zone_; }

 private:
  const std::vector<messages::LoadedMessage>& messages_;
  const TargetLookup& targets_;
  messages::TimeZone zone_;
  // The guids the messages' reactions and replies point at, each with its first message.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::unordered_map<std::string_view, std::size_t> first_by_guid_;
};

// With a stop, a long message's text hears it as its lines are annotated and escaped.
Annotation annotate_message(const AnnotationContext& context, const messages::LoadedMessage& message,
                            const std::atomic<bool>* stop = nullptr);
std::string describe_target(const AnnotationContext& context, std::string_view guid, std::optional<std::int64_t> part_index);
std::string attachment_line(const messages::Attachment& attachment, bool audio_message);
std::string attachment_label(messages::AttachmentKind kind, bool audio_message);

}  // namespace tarnik::transcript
