// The conversation list of an opened copy: its rows, listed once and cached with the copy, kept to
// people when asked, searched, and turned into the page's items.
//
// Page ids. A row and each number or address of a person's row is named by its chat row ids in
// decimal, joined by "," ("12,57"); ids are compared only as whole texts, byte for byte.
//
// Search. The search text is trimmed of white space and lowercased; a row matches when the needle is
// empty, or is in its lowercased title, subtitle, or one of its participants' handles or contact
// names. A needle of at least four digits that make up at least half of its non-space characters
// also matches a handle whose digits contain the needle's digits without their leading zeros, so
// "07700 900123" finds "+44 7700 900123".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/messages/chats.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

inline constexpr char kListingFailed[] = "the conversations could not be listed";
inline constexpr char kListingTaskFailed[] = "listing failed";

// A group member as the page shows it.
struct Participant {
  std::optional<std::string> name;  // the contact name
  std::string handle;               // the display handle
  bool operator==(const Participant&) const = default;
};

// One number or address of a person's item.
struct HandleRow {
  std::string id;  // page id of the handle row
  std::string handle;
  std::vector<std::string> services;
  std::uint64_t message_count = 0;
  std::string first, last;          // time texts, "" when unknown
  std::vector<std::string> groups;  // page ids of the group rows that hold this handle
  bool matched = false;             // the search found this handle
  bool operator==(const HandleRow&) const = default;
};

// One item of the list. A person's item carries in_contacts (when contact names were read) and
// handles; a group's carries participants and matched_members.
struct Conversation {
  std::string id;
  std::optional<std::string> name;
  std::string handle;
  bool is_group = false;
  std::optional<std::vector<Participant>> participants;
  std::optional<bool> in_contacts;
  std::uint64_t message_count = 0;
  std::string first, last;
  std::optional<std::vector<HandleRow>> handles;
  std::optional<std::vector<std::string>> matched_members;
  bool operator==(const Conversation&) const = default;
};

struct ConversationList {
  std::vector<Conversation> items;
  std::uint64_t total = 0;  // rows left after the people-only filter, before the search
  bool contact_names = false;
  bool operator==(const ConversationList&) const = default;
};

using SharedRows = std::shared_ptr<const std::vector<messages::ConversationRow>>;

// The opened copy's rows and whether contact names were read for it.
struct CopyRows {
  SharedRows rows;
  bool contacts = false;
};

// The step of `list_conversations`. NotReady without an opened copy.
Task<Expected<ConversationList, SessionError>> list_step(std::shared_ptr<SessionShared> shared, std::string search,
                                                         bool people_only);

// The opened copy's rows: the cached list, or a new listing on a blocking thread that is cached
// when the same copy is still open at its end. NotReady without an opened copy.
Task<Expected<CopyRows, SessionError>> conversation_rows(std::shared_ptr<SessionShared> shared);

// The rows' filter and items without the listing, for rows already in hand.
ConversationList list_rows(const std::vector<messages::ConversationRow>& rows, bool contacts,
                           std::string_view search, bool people_only);

// Whether `needle` (trimmed and lowercased already) finds the handle, by its texts or its digits;
// the contact name is tried when `with_contact_name` is set.
bool handle_matches(const messages::Participant& participant, std::string_view needle, bool with_contact_name);

std::string page_id(std::span<const std::int64_t> chat_rowids);

// A group row that has a participant naming the same handle as `handle`.
bool group_has_handle(const messages::ConversationRow& row, const messages::Participant& handle);
// The page ids, in list order, of every group row holding `handle`.
std::vector<std::string> groups_of_handle(const std::vector<messages::ConversationRow>& rows,
                                          const messages::Participant& handle);
// The page ids, in list order, of the group rows whose page id is in `ids`.
std::vector<std::string> groups_in_list(const std::vector<messages::ConversationRow>& rows,
                                        const std::vector<std::string>& ids);

// A time as "2026-11-21T10:41:07Z" (whole seconds, UTC); "" for none.
std::string time_text(const std::optional<messages::UtcTime>& time);

}  // namespace tarnik::session
