/*
 * Turns one message into transcript lines: its own text split and escaped, and bracketed lines for
 * what the text cannot show. annotate_message takes one of three paths, for a reaction, a group
 * event or an ordinary message, and the first two return early. Reactions and replies name their
 * target through describe_target, which asks AnnotationContext::find first, then the looked-up
 * targets, and ends with a fixed phrase. The context holds references and string views, so the
 * messages and targets must outlive it and stay unchanged while it is in use.
 */
#include "engine/transcript/annotations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"
#include "engine/transcript/escape.hpp"
#include "engine/transcript/formats.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

// The object replacement character, which holds an attachment's place in the text. It is three
// bytes in UTF-8, so a split has to step over its whole size.
constexpr std::string_view kObjectMark = "\uFFFC";

// Nothing but white space: no character that trim_space would keep.
bool is_blank(std::string_view text) {
  // Empty text counts as blank. An invalid code point counts as content, so text of broken bytes
  // is not reported as missing.
  return std::ranges::all_of(core::code_points(text),
                             [](const core::CodePoint& c) { return c.valid && is_unicode_space(c.value); });
}

std::vector<std::string_view> split_at_marks(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(kObjectMark, start)) != std::string_view::npos; start = at + kObjectMark.size())
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string curly_quoted(std::string_view text) { return fmt::format("\u201c{}\u201d", quote_excerpt(text)); }

// The part number of a reply: the text before the first ":".
std::optional<std::int64_t> reply_part_index(const std::optional<std::string>& part) {
  if (!part) return std::nullopt;
  // Without a ":" find gives npos and the whole string is parsed, so "1:0:12" gives 1 and "0"
  // gives 0.
  return parse_part_index(std::string_view(*part).substr(0, part->find(':')));
}

// The wording follows reaction_index; emoji is used by index 6 alone. An index with no wording of
// its own prints the code instead.
std::string reaction_line(const ReactionInfo& r, const std::string& target, const std::string& emoji) {
  if (!r.removed) {
    switch (r.reaction_index) {
      case 0: return fmt::format("[Loved {}]", target);
      case 1: return fmt::format("[Liked {}]", target);
      case 2: return fmt::format("[Disliked {}]", target);
      case 3: return fmt::format("[Laughed at {}]", target);
      case 4: return fmt::format("[Emphasised {}]", target);
      case 5: return fmt::format("[Questioned {}]", target);
      case 6: return fmt::format("[Reacted {} to {}]", emoji, target);
      case 7: return fmt::format("[Reacted with a sticker to {}]", target);
      case 8: return fmt::format("[Placed a sticker on {}]", target);
      default: return fmt::format("[Reacted to {} (reaction type {})]", target, r.code);
    }
  }
  switch (r.reaction_index) {
    case 0: return fmt::format("[Removed a heart from {}]", target);
    case 1: return fmt::format("[Removed a like from {}]", target);
    case 2: return fmt::format("[Removed a dislike from {}]", target);
    case 3: return fmt::format("[Removed a laugh from {}]", target);
    case 4: return fmt::format("[Removed an exclamation mark from {}]", target);
    case 5: return fmt::format("[Removed a question mark from {}]", target);
    case 6: return fmt::format("[Removed {} from {}]", emoji, target);
    case 7: return fmt::format("[Removed a sticker reaction from {}]", target);
    case 8: return fmt::format("[Placed a sticker on {}]", target);
    default: return fmt::format("[Removed a reaction from {} (reaction type {})]", target, r.code);
  }
}

// How much of a message's text is annotated, and how far along one line is escaped, between two
// looks at the stop.
constexpr std::size_t kAnnotatedPerLook = std::size_t{64} << 10;
constexpr std::size_t kEscapedPerLook = std::size_t{64} << 10;

// The stops of one message's annotating: what was annotated, and where one line is escaped.
struct AnnotationStops {
  // The first is fed whole lines as they are taken up; the second goes into apply_escapes, so that
  // a single very long line can hear the stop too.
  StopPacer lines, escapes;
  explicit AnnotationStops(const std::atomic<bool>* stop)
      : lines(stop, StopLook::Annotating, kAnnotatedPerLook), escapes(stop, StopLook::Escaping, kEscapedPerLook) {}
};

// False once the stop is heard.
bool add_text_lines(Annotation& a, std::string_view piece, AnnotationStops& stops) {
  for (const auto& line : split_lines(piece)) {
    // The extra 1 stands for the line break, so a text of nothing but empty lines still moves
    // towards the next look.
    if (stops.lines.after(line.size() + 1)) return false;
    EscapeResult result = apply_escapes(line, &stops.escapes);
    // Checked before the result is used, so a line whose escaping was stopped is never added.
    if (stops.escapes.stopped()) return false;
    a.escaped += result.changed;
    a.lines.push_back(std::move(result.text));
  }
  return true;
}

// Puts the whole edit history on one line, with the versions in the order they are stored; nothing
// is sorted here.
std::string edited_line(const LoadedMessage& m, TimeZone zone) {
  const MessageDetails& d = *m.details;
  std::string line = "[Edited";
  if (auto when = moment_of(d.date_edited)) line += " " + format_zone_time(*when, zone);
  line += ".";
  // With no versions to show, the flag tells a history that failed to read from one that holds no
  // earlier text.
  if (d.earlier_versions.empty()) {
    line += m.edit_history_unreadable ? " The earlier text could not be read.]" : " The earlier text is not on the iPhone.]";
    return line;
  }
  line += d.earlier_versions.size() == 1 ? " Earlier version:" : " Earlier versions, oldest first:";
  for (std::size_t i = 0; i < d.earlier_versions.size(); ++i) {
    const EarlierVersion& v = d.earlier_versions[i];
    if (i != 0) line += ";";
    // A version without a usable date is still shown, as its quoted text alone.
    if (auto when = moment_of(v.date)) line += fmt::format(" {} {}", format_zone_time(*when, zone), curly_quoted(v.text));
    else line += " " + curly_quoted(v.text);
  }
  // Reached only when some versions were read, hence "Some of". The result ends like: Earlier
  // version: "first". Some of its earlier text could not be read]
  if (m.edit_history_unreadable) line += ". Some of its earlier text could not be read";
  return line + "]";
}

}  // namespace

AnnotationContext::AnnotationContext(const std::vector<LoadedMessage>& messages, const TargetLookup& targets,
                                     TimeZone zone)
    : messages_(messages), targets_(targets), zone_(zone) {
  // Only the messages a reaction or a reply points at are looked for: first their guids, then the
  // first message with each (none marks a guid no message has).
  for (const LoadedMessage& m : messages) {
    // try_emplace leaves a guid that is already noted as it is, so many reactions to one message
    // share one entry.
    if (m.details->reaction) first_by_guid_.try_emplace(m.details->reaction->target_guid, kNone);
    if (m.details->reply) first_by_guid_.try_emplace(m.details->reply->thread_originator_guid, kNone);
  }
  if (first_by_guid_.empty()) return;
  // The kNone test keeps the first of several messages with one guid: with copies at 3 and 9, the
  // entry stays 3.
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (auto at = first_by_guid_.find(messages[i].guid); at != first_by_guid_.end() && at->second == kNone) at->second = i;
}

const LoadedMessage* AnnotationContext::find(std::string_view guid) const {
  auto at = first_by_guid_.find(guid);
  // An entry still at kNone is a known absence, answered without a scan of the messages.
  if (at != first_by_guid_.end()) return at->second == kNone ? nullptr : &messages_[at->second];
  // A guid none of the messages points at: only a message from elsewhere asks for it.
  auto found = std::find_if(messages_.begin(), messages_.end(), [&](const LoadedMessage& m) { return m.guid == guid; });
  // The scan also stops at the first match, so both ways of finding a guid agree on duplicates.
  return found == messages_.end() ? nullptr : &*found;
}

std::string attachment_label(AttachmentKind kind, bool audio_message) {
  switch (kind) {
    case AttachmentKind::Photo: return "Photo";
    case AttachmentKind::Video: return "Video";
    case AttachmentKind::AudioMessage: return "Audio message";
    case AttachmentKind::Audio: return audio_message ? "Audio message" : "Audio";
    case AttachmentKind::Sticker: return "Sticker";
    case AttachmentKind::ContactCard: return "Contact card";
    case AttachmentKind::Location: return "Location";
    case AttachmentKind::File: return "File";
  }
  // Reached only when kind holds a value that none of the cases names.
  return "File";
}

std::string attachment_line(const Attachment& attachment, bool audio_message) {
  return fmt::format("[{}: {}]", attachment_label(attachment.kind, audio_message), quote_excerpt(attachment.name));
}

// Tries the numbered part first, then the whole text, the first attachment, and last a phrase for
// why there is nothing to quote.
std::string describe_target(const AnnotationContext& context, std::string_view guid,
                            std::optional<std::int64_t> part_index) {
  if (const LoadedMessage* target = context.find(guid)) {
    auto attachment_text = [&](const Attachment& a) {
      return fmt::format("{} ({})", attachment_label(a.kind, target->audio_message), quote_excerpt(a.name));
    };
    if (part_index) {
      std::vector<std::string> parts;
      const std::string whole = target->text.value_or("");
      auto pieces = split_at_marks(whole);
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (!is_blank(pieces[k])) parts.push_back(curly_quoted(pieces[k]));
        // Mark k takes attachment k; a mark beyond the attachments adds no part.
        if (k + 1 < pieces.size() && k < target->attachments.size()) parts.push_back(attachment_text(target->attachments[k]));
      }
      // A message with fewer than two parts, or an index outside the list, such as -1 or 7 against
      // three parts, falls through to the whole text.
      if (parts.size() >= 2 && *part_index >= 0 && static_cast<std::uint64_t>(*part_index) < parts.size())
        return parts[static_cast<std::size_t>(*part_index)];
    }
    std::string text = replace_object_marks(target->text.value_or(""));
    // A message that is only a photo has just a mark for text, which is blank once replaced, so
    // the attachment describes it.
    if (!is_blank(text)) return curly_quoted(text);
    if (!target->attachments.empty()) return attachment_text(target->attachments.front());
    if (target->unsent) return "a message that was unsent";
    if (target->text_unreadable) return "a message whose text could not be read";
    return "a message with no text";
  }
  // A looked-up target carries only a date and text, so part_index has no effect here.
  if (auto looked_up = context.targets().find(std::string(guid)); looked_up != context.targets().end()) {
    std::string text = replace_object_marks(looked_up->second.text.value_or(""));
    if (!is_blank(text)) return curly_quoted(text);
    return "a message with no text";
  }
  return "a message that is not on the iPhone";
}

// Unless the stop is heard, the result has at least one line, whichever path is taken.
Annotation annotate_message(const AnnotationContext& context, const LoadedMessage& m, const std::atomic<bool>* stop) {
  Annotation a;
  AnnotationStops stops(stop);
  // Drops the lines gathered so far, so the caller has to look at stopped before it takes an empty
  // result for a message.
  const auto stopped = [&] { return Annotation{{}, 0, true}; };
  TimeZone zone = context.zone();
  const MessageDetails& d = *m.details;
  // Both the kind and the parsed detail are needed; a reaction without its detail is annotated as
  // an ordinary message.
  if (m.kind == EntryKind::Reaction && d.reaction) {
    std::string target = describe_target(context, d.reaction->target_guid, d.reaction->part_index);
    std::string emoji = d.reaction->emoji ? quote_excerpt(*d.reaction->emoji) : std::string();
    a.lines.push_back(reaction_line(*d.reaction, target, emoji));
    for (const auto& attachment : m.attachments) a.lines.push_back(attachment_line(attachment, false));
    return a;
  }
  if (m.kind == EntryKind::Event && d.event) {
    a.lines.push_back(fmt::format("[{}]", quote_excerpt(d.event->sentence)));
    if (m.text && !is_blank(*m.text) && !add_text_lines(a, *m.text, stops)) return stopped();
    return a;
  }

  if (d.reply) {
    const std::string& guid = d.reply->thread_originator_guid;
    std::optional<UtcTime> when;
    if (const LoadedMessage* target = context.find(guid)) when = moment_of(target->date);
    // Also reached when the target is loaded but has no usable date.
    if (!when) {
      if (auto looked_up = context.targets().find(guid); looked_up != context.targets().end())
        when = moment_of(looked_up->second.date);
    }
    std::string target = describe_target(context, guid, reply_part_index(d.reply->thread_originator_part));
    a.lines.push_back(when ? fmt::format("[Reply to the message of {}: {}]", format_zone_time(*when, zone), target)
                           : fmt::format("[Reply to {}]", target));
  }
  if (d.subject) a.lines.push_back(fmt::format("[Subject: {}]", quote_excerpt(*d.subject)));
  if (m.invisible_ink) a.lines.push_back("[Sent with Invisible Ink]");
  if (m.unsent) {
    // The edit date is used only when no retraction date is stored.
    auto when = moment_of(d.date_retracted ? d.date_retracted : d.date_edited);
    a.lines.push_back(when ? fmt::format("[Unsent {}. The text is no longer on the iPhone.]", format_zone_time(*when, zone))
                           : "[Unsent. The text is no longer on the iPhone.]");
  }

  // Index of the next attachment to show. Marks in the text take attachments in order, and the
  // loop after the text lists the rest: two attachments and one mark put the first in place and
  // the second at the end.
  std::size_t shown = 0;
  if (m.text) {
    auto pieces = split_at_marks(*m.text);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      // An empty piece, as before a leading mark or after a trailing one, would add a needless
      // blank line.
      if (!pieces[k].empty() && !add_text_lines(a, pieces[k], stops)) return stopped();
      // The last piece has no mark after it.
      if (k + 1 == pieces.size()) break;
      if (shown < m.attachments.size()) a.lines.push_back(attachment_line(m.attachments[shown++], m.audio_message));
      else a.lines.push_back("[Attachment: not on the iPhone]");
    }
  }
  for (; shown < m.attachments.size(); ++shown) a.lines.push_back(attachment_line(m.attachments[shown], m.audio_message));
  if (m.text_unreadable) a.lines.push_back("[The text of this message could not be read]");
  if (m.edited) a.lines.push_back(edited_line(m, zone));
  if (m.part_unsent) a.lines.push_back("[Part of this message was unsent]");
  for (const auto& part : d.deleted_parts)
    a.lines.push_back(fmt::format("[A part of this message is in Recently Deleted on the iPhone: \u201c{}\u201d]", quote_excerpt(part)));
  for (std::uint32_t i = 0; i < m.unreadable_parts; ++i)
    a.lines.push_back("[A part of this message in Recently Deleted on the iPhone could not be read]");
  if (m.not_delivered) a.lines.push_back("[Not delivered]");

  // Also true when there are no lines at all. A single bracketed annotation is enough to keep the
  // lines as they are, blank text lines included.
  if (std::all_of(a.lines.begin(), a.lines.end(), [](const std::string& line) { return is_blank(line); }))
    a = Annotation{{"[This message has no text or attachments on the iPhone]"}, 0, false};
  return a;
}

}  // namespace tarnik::transcript
