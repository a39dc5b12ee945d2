/*
 * Turns one message row, together with the side tables already held in LoadState, into a finished
 * LoadedMessage. row_people comes first: it resolves the people and may add to the participant
 * cache, and its result is passed to build_message, which only reads the state. Counters and
 * shared service names go into MessageMaking instead, and add_check sums such counters. Within
 * build_message the text is settled first, because deleted parts, edit history and the edit flags
 * all depend on it.
 */
#include "engine/messages/build_message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/messages/message_row.hpp"
#include "engine/messages/text.hpp"
#include "engine/messages/typedstream.hpp"

namespace tarnik::messages {
namespace {

// Needs from_me and audio_message already set on the message. For sent messages the strongest
// evidence wins: an error hides any dates, and a read date counts even when the delivered flag is
// clear.
MessageStatus status_of(const LoadedMessage& m, const MessageRow& row) {
  if (m.from_me) {
    if (row.flag(kError)) return MessageStatus::Failed;
    if (row.positive(kDateRead)) return MessageStatus::Read;
    if (row.flag(kIsDelivered) || row.positive(kDateDelivered)) return MessageStatus::Delivered;
    return MessageStatus::Sent;
  }
  // Received messages go by the row's flags, not its dates, and only an audio message can be
  // Played.
  if (m.audio_message && row.flag(kIsPlayed)) return MessageStatus::Played;
  if (row.flag(kIsRead)) return MessageStatus::Read;
  return MessageStatus::Unread;
}


// The unsent, edited, part-unsent and unreadable flags of one message.
void set_edit_flags(LoadedMessage& m, const std::vector<std::int64_t>& retracted_parts, bool unreadable) {
  // Reads the text, attachments, edit dates and earlier versions, so all of them must be filled in
  // before the call. Reactions and events keep all four flags false.
  const bool plain = m.kind == EntryKind::Message;
  const bool edited_date = m.details->date_edited.has_value(), retracted = m.details->date_retracted.has_value();
  const bool some_retracted = !retracted_parts.empty();
  const bool body = has_visible_text(m.text) || !m.attachments.empty();
  m.unsent = m.edited = m.part_unsent = m.text_unreadable = false;
  if (!plain) return;
  // Without a retraction date, a message counts as unsent only if nothing visible is left and a
  // retracted part or an edit date explains why. An unreadable body rules this out, since its text
  // may still exist; such a message goes on to the flags below.
  if (retracted || (!body && !unreadable && (some_retracted || edited_date))) {
    m.unsent = true;
    return;
  }
  m.part_unsent = some_retracted;
  // When parts were retracted, the edit date may stem from that, so only an earlier version then
  // proves an edit.
  m.edited = !m.details->earlier_versions.empty() || (edited_date && !some_retracted);
  m.text_unreadable = !m.text && unreadable && m.attachments.empty();
}


}  // namespace

RowPeople row_people(LoadState& state, const MessageRow& row, std::int64_t chat_id, EntryKind kind) {
  RowPeople people;
  if (auto handle = row.integer(kHandleId); handle && *handle > 0) {
    // A null pointer goes in first and stays if the lookup finds nobody, so an unknown handle is
    // not looked up again for later rows.
    auto [at, added] = state.handle_participants.try_emplace(*handle);
    if (added)
      if (auto participant = participant_for_handle_id(state.store, *handle))
        at->second = std::make_shared<const Participant>(std::move(*participant));
    people.sender = at->second;
  }
  // With a missing, zero or unknown handle the chat's own participant stands in, if it has one;
  // otherwise the sender stays null.
  if (!people.sender)
    if (auto p = state.chat_participants.find(chat_id); p != state.chat_participants.end()) people.sender = p->second;
  if (kind == EntryKind::Event)
    if (auto handle = row.integer(kOtherHandle); handle && *handle > 0)
      people.other = participant_for_handle_id(state.store, *handle);
  return people;
}

// A counter added to AttributedBodyCheck needs a line here too, or its counts are lost when
// tallies are summed.
void add_check(AttributedBodyCheck& total, const AttributedBodyCheck& part) {
  total.attributed_body_compared += part.attributed_body_compared;
  total.attributed_body_agreed += part.attributed_body_agreed;
  total.attributed_body_disagreed += part.attributed_body_disagreed;
  total.attributed_body_unreadable += part.attributed_body_unreadable;
  total.edit_history_unreadable += part.edit_history_unreadable;
  total.deleted_part_unreadable += part.deleted_part_unreadable;
}

LoadedMessage build_message(const LoadState& state, MessageMaking& making, const MessageRow& row, RowPeople people,
                            std::int64_t rowid, std::int64_t chat_id, bool recently_deleted, EntryKind kind) {
  LoadedMessage m;
  m.rowid = rowid;
  m.chat_rowid = chat_id;
  m.kind = kind;
  m.from_me = row.flag(kIsFromMe);
  m.audio_message = row.flag(kIsAudioMessage);
  m.participant = std::move(people.sender);

  // The text: the column, else the decoded attributed body.
  std::optional<std::string> column_text = row.text(kText);
  // An empty column counts as absent, so the decoded body can supply the text.
  if (column_text && column_text->empty()) column_text.reset();
  std::optional<AttributedText> decoded;
  bool body_unreadable = false;
  // The body is decoded even when the column has text, both to compare the two and because its
  // runs order the attachments below. Column "Hi" against body "Hi!" adds one to compared and one
  // to disagreed, and the column's text is kept.
  if (auto body = row.bytes(kAttributedBody)) {
    if (auto result = decode_attributed_body(*body)) {
      decoded = std::move(*result);
      if (column_text) {
        ++making.check.attributed_body_compared;
        if (decoded->text == *column_text) ++making.check.attributed_body_agreed;
        else ++making.check.attributed_body_disagreed;
      }
    } else {
      ++making.check.attributed_body_unreadable;
      body_unreadable = true;
    }
  }
  if (column_text) {
    m.text = std::move(column_text);
    m.text_source = TextSource::TextColumn;
  } else if (decoded && !decoded->text.empty()) {
    m.text = std::move(decoded->text);  // only its runs are read from here on
    m.text_source = TextSource::AttributedBody;
  }

  // Recently Deleted parts.
  bool only_unreadable_parts = false;
  // Looked up by chat and message together, unlike attachments, which go by message alone.
  if (auto parts = state.deleted_parts.find({chat_id, rowid}); parts != state.deleted_parts.end()) {
    std::vector<std::string> readable;
    for (const auto& part : parts->second)
      if (part) readable.push_back(*part);
    // Three parts with one empty slot give two readable and one unreadable.
    std::uint32_t unreadable = static_cast<std::uint32_t>(parts->second.size() - readable.size());
    making.check.deleted_part_unreadable += unreadable;
    // Parts become the message's text only if it is recently deleted and has no other text.
    // Otherwise they are kept beside it in the details.
    if (!m.text && recently_deleted) {
      if (!readable.empty()) {
        std::string joined;
        for (const auto& part : readable) {
          // The line break depends on the text so far, so leading empty parts add no blank lines:
          // "", "a", "b" gives "a", a break, then "b".
          if (!joined.empty()) joined += "\n";
          joined += part;
        }
        m.text = std::move(joined);
        m.text_source = TextSource::RecentlyDeletedParts;
        m.unreadable_parts = unreadable;
      } else {
        // Handed to set_edit_flags below, so the message shows as unreadable and not as unsent.
        only_unreadable_parts = true;
      }
    } else {
      if (!readable.empty()) m.details.fill().deleted_parts = std::move(readable);
      m.unreadable_parts = unreadable;
    }
  }

  if (auto list = state.attachments.find(rowid); list != state.attachments.end()) {
    // Copied, not moved: the state is const, and another row with the same message id must find
    // the list intact.
    m.attachments = list->second;
    // An incomplete run list could miss placeholders, so the query order is kept then.
    if (decoded && decoded->runs_complete) m.attachments = in_placeholder_order(decoded->runs, std::move(m.attachments));
  }

  std::vector<std::int64_t> retracted_parts;
  if (auto summary = row.bytes(kMessageSummaryInfo)) {
    if (auto history = read_edit_history(*summary)) {
      m.edit_history_unreadable = history->unreadable > 0;
      making.check.edit_history_unreadable += history->unreadable;
      // Compares against the final text, so this must stay after the text has been chosen.
      if (auto versions = earlier_versions(*history, m.text); !versions.empty())
        m.details.fill().earlier_versions = std::move(versions);
      retracted_parts = history->retracted_parts;
    } else {
      m.edit_history_unreadable = true;
      ++making.check.edit_history_unreadable;
    }
  }

  m.date = row.positive(kDate);
  m.date_read = row.positive(kDateRead);
  m.date_delivered = row.positive(kDateDelivered);
  // The dates must be in the details before set_edit_flags runs, as it reads the edit and
  // retraction dates from there.
  if (auto date = row.positive(kDateEdited)) m.details.fill().date_edited = date;
  if (auto date = row.positive(kDateRetracted)) m.details.fill().date_retracted = date;
  if (auto date = row.positive(kDatePlayed)) m.details.fill().date_played = date;
  set_edit_flags(m, retracted_parts, body_unreadable || only_unreadable_parts);
  m.not_delivered = m.from_me && row.flag(kError);
  m.status = status_of(m, row);

  if (kind == EntryKind::Reaction) {
    m.details.fill().reaction = parse_reaction(row.integer(kAssociatedMessageType).value_or(0),
                                row.text(kAssociatedMessageGuid).value_or(""), row.text(kAssociatedMessageEmoji));
  } else if (kind == EntryKind::Event) {
    std::int64_t item_type = row.integer(kItemType).value_or(0);
    // row_people looks up the other person only for events, so its kind argument must match the
    // one given here.
    m.details.fill().event = GroupEvent{describe_group_event(item_type, row.integer(kGroupActionType).value_or(0),
                                              row.text(kGroupTitle), people.other),
                         item_type};
  }
  m.invisible_ink = is_invisible_ink(row.text(kExpressiveSendStyleId));
  std::optional<std::string> thread = row.text(kThreadOriginatorGuid);
  // An empty guid means no reply, the same as NULL.
  if (thread && thread->empty()) thread.reset();
  if (auto reply = thread_originator_part(thread, row.text(kThreadOriginatorPart))) m.details.fill().reply = std::move(reply);

  if (auto service = row.text(kService)) {
    auto [at, added] = making.services.try_emplace(*service);
    // Messages of one service share a single string. The key was copied by try_emplace, so the
    // local value can be moved from here.
    if (added) at->second = std::make_shared<const std::string>(std::move(*service));
    m.service = at->second;
  }
  // A blank subject is dropped, but one with content keeps its surrounding spaces.
  if (auto subject = row.text(kSubject); subject && !trim_space(*subject).empty()) m.details.fill().subject = std::move(subject);
  return m;
}


}  // namespace tarnik::messages
