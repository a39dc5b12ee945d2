// One loaded message made from a row of the loader's message query: its text, Recently Deleted
// parts, attachments, earlier versions, dates, flags, status, reaction, group event and reply target.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "engine/messages/attachments.hpp"
#include "engine/messages/loader.hpp"
#include "engine/messages/store.hpp"

namespace tarnik::messages {

// What the loader gathers once for a conversation and every message draws on; the counts of the
// attributed body check grow as messages are made.
struct LoadState {
  const Store& store;
  const ExportOptions& options;
  std::unordered_map<std::int64_t, Participant> chat_participants;
  AttachmentMap attachments;
  DeletedPartMap deleted_parts;
  AttributedBodyCheck check;
};

LoadedMessage build_message(LoadState& state, const Statement& statement, std::int64_t rowid, std::int64_t chat_id,
                            bool recently_deleted, EntryKind kind);

}  // namespace tarnik::messages
