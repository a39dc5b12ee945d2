// The conversation list of an opened copy: the search as one table over a small phone's rows, the
// items' rules for people and groups, page ids, and the rows listed once per copy.
#include "engine/session/listing.hpp"

#include <gtest/gtest.h>

#include "engine/session/closing.hpp"
#include "engine/session/test_conversations.hpp"
#include "engine/session/test_session.hpp"

namespace tarnik::session {
namespace {

using test_support::run_task;
using Ids = std::vector<std::string>;

struct ListingFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir dir;
  Session session{testing::config_for(*sim, dir.path / "work")};
  testing::ConversationsIds id;

  void SetUp() override { testing::open_copy(session, testing::conversations_backup(), ReadingFacts{.contacts = true}); }

  Expected<ConversationList, SessionError> list(std::string search, bool people_only = false) {
    auto step = [search, people_only](std::shared_ptr<SessionShared> s) { return list_step(std::move(s), search, people_only); };
    return run_task(run_step(session, step));
  }
  SharedRows cached() {
    auto slot = session.shared()->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    return opened ? opened->copy.rows : nullptr;
  }
};

Ids ids_of(const ConversationList& list) {
  Ids ids;
  for (const auto& item : list.items) ids.push_back(item.id);
  return ids;
}

const Conversation* item(const ConversationList& list, const std::string& id) {
  for (const auto& c : list.items)
    if (c.id == id) return &c;
  return nullptr;
}

TEST_F(ListingFixture, SearchAndPeopleOnly) {
  struct Case {
    const char* search;
    bool people_only;
    Ids items;
    std::uint64_t total;
    Ids matched_handles;  // handle rows with `matched`, over every person item
    std::vector<std::pair<std::string, Ids>> members;  // matchedMembers of group items
  };
  const Case cases[] = {
      {"", false, {id.ann, id.trip, id.bob, id.unnamed_group, id.short_code}, 5, {}, {{id.trip, {}}, {id.unnamed_group, {}}}},
      {" \t\u3000 ", false, {id.ann, id.trip, id.bob, id.unnamed_group, id.short_code}, 5, {}, {{id.trip, {}}, {id.unnamed_group, {}}}},
      // The national form finds the number stored with its country code.
      {"07700 900123", false, {id.ann, id.trip, id.unnamed_group}, 5, {id.ann_main},
       {{id.trip, {"Ann Lee"}}, {id.unnamed_group, {"Ann Lee"}}}},
      // Three digits are only text: no handle holds "9 0 0". Four use the digits.
      {"9 0 0", false, {}, 5, {}, {}},
      {"9 0 0 1", false, {id.ann, id.trip, id.unnamed_group}, 5, {id.ann_main}, {{id.trip, {"Ann Lee"}}, {id.unnamed_group, {"Ann Lee"}}}},
      // Four zeros are contained in every handle's digits.
      {"0000", false, {id.ann, id.trip, id.bob, id.unnamed_group, id.short_code}, 5,
       {id.ann_main, id.ann_second, id.bob, id.short_code},
       {{id.trip, {"Ann Lee", "bob@example.com"}}, {id.unnamed_group, {"Ann Lee", "+44 7700 900999", "+44 7700 900888"}}}},
      // Digits must be at least half of what was typed: "abcd 1234 e" has nine characters to four.
      {"abcd 1234 e", false, {}, 5, {}, {}},
      {"abc 1234", false, {id.short_code}, 5, {id.short_code}, {}},
      // A group found by a member, and one found by its subtitle alone.
      {"BOB", false, {id.trip, id.bob}, 5, {id.bob}, {{id.trip, {"bob@example.com"}}}},
      {"4 people", false, {id.unnamed_group}, 5, {}, {{id.unnamed_group, {}}}},
      // A group whose title holds the needle lists no members.
      {"ann", false, {id.ann, id.trip, id.unnamed_group}, 5, {}, {{id.trip, {"Ann Lee"}}, {id.unnamed_group, {}}}},
      // People only: the short code goes, and total counts what is left before the search.
      {"", true, {id.ann, id.trip, id.bob, id.unnamed_group}, 4, {}, {{id.trip, {}}, {id.unnamed_group, {}}}},
      {"zzz", true, {}, 4, {}, {}},
      {"12345", true, {}, 4, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    auto listed = list(c.search, c.people_only);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(ids_of(*listed), c.items);
    EXPECT_EQ(listed->total, c.total);
    EXPECT_TRUE(listed->contact_names);
    Ids matched;
    for (const auto& it : listed->items) {
      if (it.is_group) {
        EXPECT_FALSE(it.handles || it.in_contacts);
        auto want = std::find_if(c.members.begin(), c.members.end(), [&](const auto& m) { return m.first == it.id; });
        ASSERT_NE(want, c.members.end());
        EXPECT_EQ(it.matched_members, want->second) << it.id;
      } else {
        EXPECT_FALSE(it.participants || it.matched_members);
        for (const auto& h : *it.handles)
          if (h.matched) matched.push_back(h.id);
      }
    }
    EXPECT_EQ(matched, c.matched_handles);
  }
}

// A person's handle rows name every group holding the handle, also groups the search leaves out.
TEST_F(ListingFixture, PersonAndGroupItems) {
  auto listed = list("900456");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(ids_of(*listed), Ids{id.ann});
  const Conversation& ann = listed->items[0];
  EXPECT_EQ(ann.name, "Ann Lee");
  EXPECT_EQ(ann.handle, "+44 7700 900123");
  EXPECT_EQ(ann.in_contacts, true);
  EXPECT_EQ(ann.message_count, 5u);
  EXPECT_EQ(ann.first, "2024-02-29T23:59:59Z");
  EXPECT_EQ(ann.last, "2024-03-05T12:00:00Z");
  const std::vector<HandleRow> handles = {
      {id.ann_main, "+44 7700 900123", {"iMessage", "SMS"}, 4, "2024-02-29T23:59:59Z", "2024-03-02T00:00:00Z", {id.trip, id.unnamed_group}, false},
      {id.ann_second, "+44 7700 900456", {"SMS"}, 1, "2024-03-05T12:00:00Z", "2024-03-05T12:00:00Z", {}, true},
  };
  EXPECT_EQ(ann.handles, handles);

  auto all = list("");
  ASSERT_TRUE(all);
  const Conversation* bob = item(*all, id.bob);
  ASSERT_TRUE(bob);
  EXPECT_FALSE(bob->name);
  EXPECT_EQ(bob->in_contacts, false);
  const Conversation* trip = item(*all, id.trip);
  ASSERT_TRUE(trip);
  EXPECT_EQ(trip->name, "Trip");
  EXPECT_EQ(trip->participants, (std::vector<Participant>{{"Ann Lee", "+44 7700 900123"}, {std::nullopt, "bob@example.com"}}));
  const Conversation* unnamed = item(*all, id.unnamed_group);
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(unnamed->name) << "a group without a name of its own";
  EXPECT_EQ(unnamed->handle, "+44 7700 900123");
}

// The rows are listed once per copy; without an opened copy the list is not ready.
TEST_F(ListingFixture, ListedOncePerCopy) {
  EXPECT_FALSE(cached());
  ASSERT_TRUE(list(""));
  const SharedRows first = cached();
  ASSERT_TRUE(first);
  ASSERT_TRUE(list("bob", true));
  EXPECT_EQ(cached(), first);

  auto close = [](std::shared_ptr<SessionShared> s) -> Task<Expected<void, SessionError>> {
    co_await close_current(std::move(s), device::StopReason::Stop);
    co_return Expected<void, SessionError>();
  };
  ASSERT_TRUE(run_task(run_step(session, close)));
  EXPECT_EQ(list("").error().text(), "the messages are not ready");
}

// Rows made by hand for what the small phone does not show: a group named exactly as its fallback,
// a person row without participants, and a copy read without contact names.
TEST(ListRows, GroupNamesAndRowsWithoutParticipants) {
  auto participant = [](std::string display, std::optional<std::string> name, std::optional<std::string> given) {
    messages::Participant p;
    p.raw = display;
    p.display = std::move(display);
    p.contact_name = std::move(name);
    p.given_name = std::move(given);
    return p;
  };
  messages::ConversationRow named_as_fallback{.chat_rowids = {9}, .title = "Group: Ann and bob@x.org"};
  named_as_fallback.participants = {participant("bob@x.org", std::nullopt, std::nullopt), participant("+1555", "Ann Lee", "Ann")};
  named_as_fallback.is_group = named_as_fallback.has_person = true;
  messages::ConversationRow nobody{.chat_rowids = {-4, 11}, .title = "Unknown"};
  nobody.has_person = true;

  auto with_contacts = list_rows({named_as_fallback, nobody}, true, "", false);
  ASSERT_EQ(with_contacts.items.size(), 2u);
  EXPECT_FALSE(with_contacts.items[0].name);
  EXPECT_EQ(with_contacts.items[0].handle, "+1555") << "members with a contact name come first";
  EXPECT_EQ(with_contacts.items[1].id, "-4,11");
  EXPECT_EQ(with_contacts.items[1].handle, "Unknown");
  EXPECT_EQ(with_contacts.items[1].in_contacts, false);

  // Without contact names the labels are display handles, so the same title is a name of its own.
  auto without = list_rows({named_as_fallback, nobody}, false, "", false);
  EXPECT_EQ(without.items[0].name, "Group: Ann and bob@x.org");
  EXPECT_FALSE(without.items[1].in_contacts);
  EXPECT_FALSE(without.contact_names);
}

// A handle names the same as a group member's by kind and normalised text when both have a kind,
// else by the raw handle; the listing's groups agree with groups_of_handle.
TEST(ListRows, GroupsOfAHandle) {
  using messages::HandleKind;
  auto handle = [](std::string raw, std::optional<HandleKind> kind) {
    messages::Participant p;
    p.display = raw;
    p.raw = std::move(raw);
    p.kind = std::move(kind);
    return p;
  };
  const HandleKind phone{HandleKind::Variant::Phone, "+447700900123"};
  messages::ConversationRow group{.chat_rowids = {20, 21}, .title = "G"};
  group.participants = {handle("07700 900123", phone), handle("weird", std::nullopt)};
  group.is_group = group.has_person = true;

  const std::pair<messages::Participant, bool> cases[] = {
      {handle("+44 7700 900123", phone), true},                                        // same kind and text
      {handle("07700 900123", std::nullopt), true},                                    // no kind: the raw handle
      {handle("weird", HandleKind{HandleKind::Variant::Email, "weird"}), true},        // the member has no kind
      {handle("07700 900123", HandleKind{HandleKind::Variant::Phone, "+15550100"}), false},  // both kinds, other text
      {handle("+447700900123", HandleKind{HandleKind::Variant::NationalDigits, "+447700900123"}), false},
  };
  for (const auto& [h, in_group] : cases) {
    SCOPED_TRACE(h.raw);
    messages::ConversationRow person{.chat_rowids = {5}, .title = h.raw, .participants = {h}};
    person.handle_rows = {messages::HandleRow{.participant = h, .chat_rowids = {5}}};
    person.has_person = true;
    const std::vector<messages::ConversationRow> rows = {person, group};
    const std::vector<std::string> expected = in_group ? std::vector<std::string>{"20,21"} : std::vector<std::string>{};
    EXPECT_EQ(group_has_handle(group, h), in_group);
    EXPECT_EQ(groups_of_handle(rows, h), expected);
    EXPECT_EQ(list_rows(rows, false, "", false).items[0].handles->at(0).groups, expected);
    EXPECT_EQ(groups_in_list(rows, {"5", "20,21", "20,21"}), (std::vector<std::string>{"20,21"}));
  }
}

TEST(PageId, ChatIdsInDecimalJoinedByCommas) {
  const std::pair<std::vector<std::int64_t>, std::string> cases[] = {
      {{12, 57}, "12,57"}, {{7}, "7"}, {{-3, 0}, "-3,0"}, {{}, ""}, {{INT64_MIN}, "-9223372036854775808"}};
  for (const auto& [ids, text] : cases) EXPECT_EQ(page_id(ids), text);
}

}  // namespace
}  // namespace tarnik::session
