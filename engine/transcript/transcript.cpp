#include "engine/transcript/transcript.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/core/utf8.hpp"
#include "engine/messages/contacts.hpp"
#include "engine/messages/image.hpp"
#include "engine/messages/text.hpp"
#include "engine/messages/typedstream.hpp"
#include "engine/transcript/escape.hpp"
#include "engine/transcript/formats.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

constexpr std::string_view kSeparator = "----------------------------------------------------";  // 52

Expected<TargetLookup, MessagesError> look_up_targets(const Store& store, const std::vector<LoadedMessage>& messages) {
  // The guids reactions and replies point at, in the order first met, less those of loaded messages.
  std::vector<std::string_view> wanted;
  std::unordered_set<std::string_view> not_loaded;
  for (const auto& m : messages) {
    const MessageDetails& d = *m.details;
    std::string_view guid;
    if (m.kind == EntryKind::Reaction && d.reaction) guid = d.reaction->target_guid;
    else if (d.reply) guid = d.reply->thread_originator_guid;
    else continue;
    if (not_loaded.insert(guid).second) wanted.push_back(guid);
  }
  if (!wanted.empty())
    for (const auto& m : messages) not_loaded.erase(m.guid);
  std::erase_if(wanted, [&](std::string_view guid) { return !not_loaded.contains(guid); });
  TargetLookup targets;
  if (wanted.empty()) return targets;

  auto query = TRY(Statement::prepare(store.image.connection(),
                                      fmt::format("SELECT m.guid, m.date, m.is_from_me, {}, {} FROM message m WHERE m.guid = ?1",
                                                  message_column(store, "text"), message_column(store, "attributedBody")),
                                      1));
  for (std::string_view guid : wanted) {
    sqlite3_reset(query.handle());
    TRY_VOID(query.bind_text(1, guid));
    if (!TRY(query.step())) continue;
    LookedUpTarget target;
    auto date = TRY(column_int(query, 1));
    if (date && *date > 0) target.date = date;
    TRY_VOID(column_int(query, 2));
    auto text = TRY(column_text(query, 3));
    if (text && !text->empty()) {
      target.text = std::move(text);
    } else if (sqlite3_column_type(query.handle(), 4) == SQLITE_BLOB) {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(query.handle(), 4));
      auto decoded = decode_attributed_body({bytes, static_cast<std::size_t>(sqlite3_column_bytes(query.handle(), 4))});
      if (decoded) target.text = std::move(decoded->text);
    }
    targets.emplace(std::string(guid), std::move(target));
  }
  return targets;
}

// Counts UTF-16 units of the characters of `text`; keeps the longest start shorter than 40 units.
std::string cut_name(std::string_view name) {
  if (core::utf16_length(name) <= 40) return std::string(name);
  std::size_t kept_units = 0, end = 0;
  for (const core::CodePoint& c : core::code_points(name)) {
    std::size_t w = c.value > 0xFFFF ? 2 : 1;
    if (kept_units + w >= 40) break;
    kept_units += w;
    end = c.offset + c.size;
  }
  return trim_space_end(name.substr(0, end)) + "\u2026";
}

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_mark_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// A "from" or "to" word in a sender's name gets a backslash after it.
std::string mark_direction_words(std::string_view text) {
  std::string out;
  bool at_boundary = true;
  for (std::size_t i = 0; i < text.size();) {
    if (at_boundary) {
      for (std::string_view word : {"from", "to"}) {
        if (text.size() - i < word.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < word.size(); ++k)
          same = same && std::tolower(static_cast<unsigned char>(text[i + k])) == word[k];
        if (!same) continue;
        std::size_t after = i + word.size();
        bool ends = after == text.size();
        if (!ends) {
          const core::CodePoint next = *core::code_points(text.substr(after)).begin();
          ends = next.valid && is_mark_space(next.value);
        }
        if (ends) {
          out.append(text.substr(i, word.size()));
          out += '\\';
          i = after;
          break;
        }
      }
      if (i >= text.size()) break;
    }
    char c = text[i];
    out += c;
    at_boundary = !is_word_character(c);
    ++i;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string status_word(MessageStatus status) {
  switch (status) {
    case MessageStatus::Sent: return "Sent";
    case MessageStatus::Delivered: return "Delivered";
    case MessageStatus::Read: return "Read";
    case MessageStatus::Failed: return "Failed";
    case MessageStatus::Received: return "Received";
    case MessageStatus::Unread: return "Unread";
    case MessageStatus::Played: return "Played";
  }
  return "Sent";
}

std::string sender_text(const Participant* participant) {
  std::string name = "Unknown sender";
  if (participant) name = single_line(participant->contact_name.value_or(participant->display));
  std::string text = mark_direction_words(escape_line(cut_name(name)));
  return replace_all(std::move(text), "(+", "(\\+");
}

namespace {

// The most threads a transcript's blocks are made on at once, and the fewest messages worth a
// thread of their own.
constexpr std::size_t kMostBlockThreads = 4;
constexpr std::size_t kMessagesPerThread = 4096;

std::size_t part_count(std::size_t messages) {
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<std::size_t>(messages / kMessagesPerThread, 1, std::min(kMostBlockThreads, cores));
}

// Runs work(part) for every part below `parts`: the first on the caller's thread, the others on
// threads of their own (on the caller's when no thread can be started). An exception from any part
// is thrown again on the caller's thread once every part is over.
template <class Work>
void run_parts(std::size_t parts, Work&& work) {
  std::vector<std::exception_ptr> failures(parts);
  auto run = [&](std::size_t part) {
    try {
      work(part);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts);
  std::size_t started = 1;
  for (; started < parts; ++started) {
    try {
      threads.emplace_back(run, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  run(0);
  for (std::size_t part = started; part < parts; ++part) run(part);
  for (auto& thread : threads) thread.join();
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// A run's blocks are gathered in pieces of up to kPiece bytes, big enough to be mapped on their own
// (blocks of 4 MiB and more are, by the process heap), so that each goes back to the system whole
// once copied into the text. A longer block is a piece of its own, moved there rather than copied.
// A new piece is sized for the run's blocks still to come, at kTypicalBlock bytes each, so that it
// seldom grows (each step would leave the smaller copy behind in the heap).
constexpr std::size_t kPiece = std::size_t{4} << 20;
constexpr std::size_t kTypicalBlock = 256;

void add_block(std::vector<std::string>& pieces, std::string& block, std::size_t blocks_to_come) {
  if (!pieces.empty() && pieces.back().size() + block.size() <= kPiece) {
    pieces.back() += block;
  } else if (block.size() >= kPiece) {
    pieces.push_back(std::exchange(block, std::string()));
  } else {
    std::string& piece = pieces.emplace_back();
    piece.reserve(std::min(kPiece, block.size() + blocks_to_come * kTypicalBlock));
    piece += block;
  }
}

// What every message's block of one transcript shares.
struct BlockShape {
  const std::string& title;
  bool group;
  const AnnotationContext& context;
  TimeZone zone;
};

// Makes message blocks on one thread: each appended to a string, answering the lines escaped in it,
// or nothing once the stop is heard within the message. What a header says of each sender is worked
// out once (the messages share their senders).
class BlockMaker {
 public:
  BlockMaker(const BlockShape& shape, const std::atomic<bool>* stop) : shape_(shape), clock_(shape.zone), stop_(stop) {}

  std::optional<std::uint64_t> block(const LoadedMessage& m, std::string& into) {
    auto moment = moment_of(m.date);
    if (!moment) return 0;
    const SenderTexts& sender = texts_of(m.participant.get());
    const bool group = shape_.group;
    const bool received_in_group = group && !m.from_me;
    const std::string& name = received_in_group ? sender.name : shape_.title;
    const std::string& compared_with = received_in_group ? sender.escaped_name : shape_.title;
    into += kSeparator;
    into += '\n';
    into += shape_.title;
    into += '\n';
    clock_.append(*moment, into);
    into += m.from_me ? " to " : " from ";
    into += name;
    if (m.recently_deleted) into += " (in Recently Deleted on the iPhone)";
    if (m.participant && !(group && m.from_me) && sender.handle != compared_with) {
      into += " (";
      into += sender.handle;
      into += ')';
    }
    into += " - ";
    into += status_word(m.status);
    into += "\n\n";
    Annotation annotation = annotate_message(shape_.context, m, stop_);
    if (annotation.stopped) return std::nullopt;
    for (const auto& body : annotation.lines) {
      into += body;
      into += '\n';
    }
    into += '\n';
    return annotation.escaped;
  }

 private:
  struct SenderTexts {
    std::string name;          // in a received group message's header
    std::string escaped_name;  // to tell whether the handle would only repeat it
    std::string handle;
  };

  const SenderTexts& texts_of(const Participant* participant) {
    auto [at, added] = senders_.try_emplace(participant);
    if (!added) return at->second;
    SenderTexts& texts = at->second;
    texts.name = fmt::format("{} ({})", shape_.title, sender_text(participant));
    texts.escaped_name = escape_line(participant ? single_line(participant->contact_name.value_or(participant->display))
                                                 : std::string("Unknown sender"));
    if (participant) texts.handle = escape_line(single_line(participant->display));
    return texts;
  }

  const BlockShape& shape_;
  TranscriptClock clock_;
  const std::atomic<bool>* stop_;
  std::unordered_map<const Participant*, SenderTexts> senders_;
};

}  // namespace

Expected<Transcript, MessagesError> render_transcript_text(const Store& store, const ExportSelection& selection,
                                                           const ExportOptions& options) {
  Transcript transcript;
  transcript.zone = TRY(parse_time_zone(options.time_zone));
  transcript.conversation = TRY(load_conversation(store, selection, options));
  const LoadedConversation& c = transcript.conversation;
  transcript.targets = TRY(look_up_targets(store, c.messages));
  // Loading leaves the message query's sorting and its own lookups freed but still held by the
  // allocator, where the text, allocated whole below, cannot use them: hand them back first.
  ::malloc_trim(0);

  const bool group = c.row.is_group;
  const std::string title = escape_line(single_line(group ? c.row.title : options.their_name.value_or(c.row.title)));
  std::string you = single_line(options.your_name);
  if (you.empty()) you = "you";

  std::string& out = transcript.text;
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("Tarnik Import transcript: {}", title));
  line(fmt::format("Times are the iPhone's own sent and received times (Apple's message date), shown in {} time with "
                   "summer time applied.",
                   options.time_zone));
  if (group)
    line(fmt::format("Messages marked \"to {0}\" were sent by {1}; messages marked \"from {0}\" were sent by the person "
                     "named in brackets after it.",
                     title, you));
  else
    line(fmt::format("Messages marked \"to {}\" were sent by {}; messages marked \"from\" were received.", title, you));
  if (c.inclusion.included.size() >= 2) {
    std::vector<std::string> handles;
    for (const auto& share : c.inclusion.included) handles.push_back(single_line(share.participant.display));
    line(escape_name_line(fmt::format(
        "{}'s messages are here from {} numbers and addresses: {}. Each message shows the one it used, after the name.",
        single_line(options.their_name.value_or(c.row.title)), c.inclusion.included.size(), join_list(handles))));
  }
  if (!c.inclusion.left_out.empty()) {
    std::vector<std::string> shares;
    for (const auto& share : c.inclusion.left_out)
      shares.push_back(fmt::format("{} ({})", single_line(share.participant.display), messages_count_text(share.message_count)));
    line(escape_name_line(fmt::format("Left out when this file was made, as chosen: {}.", join_list(shares))));
  }
  line("Lines in square brackets were added by Tarnik Import: attachments (listed by name; the files stay on the "
       "iPhone), reactions, edits, unsent messages and replies.");
  line("Messages marked (in Recently Deleted on the iPhone) were still in Recently Deleted when the iPhone was read.");
  line("Where a line of message text begins with a backslash, or a backslash follows the day number of a date, Tarnik "
       "Import added it so that Tarnik does not mistake the line for the start of a new message. The PDF shows every "
       "message exactly as sent.");
  line("The fingerprints that show this file has not changed are in the manifest made with it.");

  // The messages' blocks, shared out in runs among a few threads, each run's blocks made once, in
  // order, into pieces of its own; then the text, allocated once at its full size (a text grown by
  // doubling would briefly need its length twice over, on top of every loaded message), takes the
  // runs' pieces in order, every piece given back as soon as it is copied.
  const AnnotationContext context(c.messages, transcript.targets, transcript.zone);
  const BlockShape shape{title, group, context, transcript.zone};
  const std::size_t parts = part_count(c.messages.size());
  struct Run {
    std::vector<std::string> pieces;
    std::uint64_t escaped = 0;
  };
  std::vector<Run> runs(parts);
  run_parts(parts, [&](std::size_t part) {
    BlockMaker maker(shape, options.stop.get());
    Run& run = runs[part];
    std::string block;
    for (std::size_t i = c.messages.size() * part / parts, end = c.messages.size() * (part + 1) / parts; i < end; ++i) {
      if (export_stopped(options, StopLook::TextBlocks)) return;
      block.clear();
      const std::optional<std::uint64_t> escaped = maker.block(c.messages[i], block);
      if (!escaped) return;
      run.escaped += *escaped;
      add_block(run.pieces, block, end - i - 1);
    }
  });
  if (export_stopped(options)) return unexpected(MessagesError::stopped());
  std::size_t length = out.size();
  for (const Run& run : runs) {
    for (const std::string& piece : run.pieces) length += piece.size();
    transcript.lines_escaped += run.escaped;
  }
  out.reserve(length);
  for (Run& run : runs)
    for (std::string& piece : run.pieces) {
      out += piece;
      std::string().swap(piece);
    }
  return transcript;
}

}  // namespace tarnik::transcript
