// The message index of every chat, built for the conversation list by reading each table once.
//
// index_chat_messages defines the index by one query that seeks each joined message by its row id;
// over a whole database those seeks are almost all of the list's time. Here the two join tables are
// read into the chats' lists (each list made at its size after a count), each list is put in message
// order, and `message` is read once in row id order, a round of rows at a time, every list taking the
// date and kind of its messages from the round as it passes. The result is the one
// index_chat_messages(store, std::nullopt) gives, entry for entry. Where the tables hold a value
// whose meaning only that query settles (a join value that is not an integer, a joined message with
// a column of an unexpected type, row ids out of order), or a read fails, the query itself is run
// and its answer, index or error, is returned.
#pragma once

#include <optional>

#include "engine/core/expected.hpp"
#include "engine/messages/chats.hpp"

namespace tarnik::messages {

Expected<MessageIndex, MessagesError> index_all_chat_messages(const Store& store);
// The fast road alone: none (or the error of a failed read) where the query must settle the index.
Expected<std::optional<MessageIndex>, MessagesError> scan_all_chat_messages(const Store& store);

}  // namespace tarnik::messages
