// One loaded message made from a row of the loader's message query: its text, Recently Deleted
// parts, attachments, earlier versions, dates, flags, status, reaction, group event and reply target.
// Whatever needs the store is looked up first, on the thread reading the rows (row_people); the
// message itself can then be made on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <optional>
#include <unordered_map>

#include "engine/messages/attachments.hpp"
#include "engine/messages/loader.hpp"
#include "engine/messages/store.hpp"

namespace tarnik::messages {

class MessageRow;

// What the loader gathers once for a conversation and every message draws on. Only row_people
// changes it; making messages only reads it.
struct LoadState {
  const Store& store;
  const ExportOptions& options;
  std::unordered_map<std::int64_t, std::shared_ptr<const Participant>> chat_participants;
  // Each handle's participant, made once and shared by its messages; null for a handle not found.
  std::unordered_map<std::int64_t, std::shared_ptr<const Participant>> handle_participants;
  AttachmentMap attachments;
  DeletedPartMap deleted_parts;
};

// What one thread making messages keeps for itself: each service name it met, shared by its
// messages, and its counts of the attributed body check.
struct MessageMaking {
  std::unordered_map<std::string, std::shared_ptr<const std::string>> services;
  AttributedBodyCheck check;
};

// The people a row names, looked up in the store: its sender, and for a group event the other
// member it names.
struct RowPeople {
  std::shared_ptr<const Participant> sender;
  std::optional<Participant> other;
};

RowPeople row_people(LoadState& state, const MessageRow& row, std::int64_t chat_id, EntryKind kind);

LoadedMessage build_message(const LoadState& state, MessageMaking& making, const MessageRow& row, RowPeople people,
                            std::int64_t rowid, std::int64_t chat_id, bool recently_deleted, EntryKind kind);

// Adds one thread's counts to the whole.
void add_check(AttributedBodyCheck& total, const AttributedBodyCheck& part);

}  // namespace tarnik::messages
