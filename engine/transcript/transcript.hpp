// The text transcript: a UTF-8 file the web product imports. A fixed block of header lines, then
// one block per message: a separator, the conversation's name, a header line with time, direction,
// name, tags and delivery status, and the message's body lines. The text is allocated once at its
// full length; the blocks of a long conversation are made on a few threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/messages/loader.hpp"
#include "engine/messages/zones.hpp"
#include "engine/transcript/annotations.hpp"

namespace tarnik::transcript {

struct Transcript {
  messages::LoadedConversation conversation;
  std::string text;
  std::uint64_t lines_escaped = 0;
  TargetLookup targets;
  messages::TimeZone zone = nullptr;
};

Expected<Transcript, messages::MessagesError> render_transcript_text(const messages::Store& store,
                                                                     const messages::ExportSelection& selection,
                                                                     const messages::ExportOptions& options);
std::string status_word(messages::MessageStatus status);
// A received group message's sender as the header shows it: cut to 40 UTF-16 units, escaped,
// "from"/"to" words marked, "(+" broken.
std::string sender_text(const messages::Participant* participant);

}  // namespace tarnik::transcript
