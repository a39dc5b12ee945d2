// One loaded message made from a row of the loader's message query: its text, Recently Deleted
// parts, attachments, earlier versions, dates, flags, status, reaction, group event and reply target.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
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
  std::unordered_map<std::int64_t, std::shared_ptr<const Participant>> chat_participants;
  // Each handle's participant, made once and shared by its messages; null for a handle not found.
  std::unordered_map<std::int64_t, std::shared_ptr<const Participant>> handle_participants;
  // Each service name met, shared by its messages.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> services;
  AttachmentMap attachments;
  DeletedPartMap deleted_parts;
  AttributedBodyCheck check;
};

// The participant of a handle's row id, shared.
std::shared_ptr<const Participant> shared_participant(LoadState& state, std::int64_t handle_rowid);

LoadedMessage build_message(LoadState& state, const Statement& statement, std::int64_t rowid, std::int64_t chat_id,
                            bool recently_deleted, EntryKind kind);

}  // namespace tarnik::messages
