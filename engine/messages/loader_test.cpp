/*
 * Builds small message databases, opens each as a store, loads conversations from it and compares
 * the result with expected values or with plain SQL over the same rows. Most of the rules are
 * exercised by one shared fixture, in which each message is named after the case it stands for and
 * that name is also its guid, so a test finds a message by its case. Every test builds its own
 * database, so none depends on another having run. Within the fixture the order of the additions
 * matters: it decides the default dates and the chat row ids that later tests write out as
 * numbers.
 */
#include "engine/messages/loader.hpp"

#include <gtest/gtest.h>

#include "engine/core/plist/plist.hpp"
#include "tests/support/message_stores.hpp"
#include "engine/messages/test_typedstream.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;
using test_support::MessagesDbBuilder;

// Wraps the text in an attributed string without any runs, so the body carries words and no
// attachment marks.
Bytes body_of(const std::string& text) { return typedstream(attributed_string(ns_string(text), {})); }

// A body whose runs mark attachment placeholders, in the order of the guids given.
Bytes body_with_placeholders(const std::vector<std::string>& guids) {
  // U+FFFC takes three bytes in UTF-8, hence three per guid; the spaces themselves are cleared at
  // once and never reach the body.
  std::string text(guids.size() * 3, ' ');  // U+FFFC per placeholder
  text.clear();
  std::vector<TsRun> runs;
  // Each placeholder gets a run with its own number, 1 for the first guid, 2 for the second and so
  // on, so no two guids share one set of attributes.
  std::int64_t set = 1;
  for (const auto& guid : guids) {
    text += "\uFFFC";
    runs.push_back({set++, 1, ns_dictionary({{ns_string("__kIMFileTransferGUIDAttributeName"), ns_string(guid)}})});
  }
  return typedstream(attributed_string(ns_string(text), runs));
}

// Makes a binary property list whose one key, `rp`, holds the given part numbers. The fixture
// stores it as a message's summary info, and the loader then reports that message as partly
// unsent.
Bytes retracted_parts(std::vector<std::int64_t> parts) {
  core::plist::Array list;
  for (auto p : parts) list.push_back(p);
  core::plist::Dictionary d;
  d.insert("rp", std::move(list));
  return *core::plist::write_binary(d);
}

// Opens as a typedstream does and breaks off one byte later, so a message has a body but no text
// can be read from it.
const Bytes kGarbage = {0x04, 0x0B, 's', 't', 'r', 'e', 'a', 'm', 't', 'y', 'p', 'e', 'd', 0xFF};

// One person over two chats, with a message for each rule the loader applies.
struct LoaderFixture {
  MessagesDbBuilder db;
  std::int64_t ann = 0, chat1 = 0, chat2 = 0, other_chat = 0;
  // Row id by message name. Its size also sets the next default date, so entries put in directly,
  // without `add`, move the later dates on as well.
  std::map<std::string, std::int64_t> m;

  // Fills in what the row leaves open: the guid from the name, the first chat, and a date that
  // grows with each message. The first message gets 1'000'000'000'000'000 and the fifth five times
  // that, which the date bounds in CountsAgreeWithSql rely on; a new message belongs after the
  // fifth, or those edges move.
  std::int64_t add(const std::string& name, test_support::MessageRow row) {
    row.guid = name;
    if (!row.in_chat) row.in_chat = chat1;
    if (!row.date) row.date = (static_cast<std::int64_t>(m.size()) + 1) * 1'000'000'000'000'000;
    return m[name] = db.add_message(row);
  }

  LoaderFixture() {
    ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
    std::int64_t bob = db.add_handle({.id = "+447700900456"});
    // This chat and the next have the same member but write the number differently, so they must
    // be joined by the handle and not by comparing `chat_identifier`. They have to be the first
    // two chats added, because the SQL below names them as 1 and 2.
    chat1 = db.add_chat({.guid = "c1", .chat_identifier = "+447700900123", .members = {ann}});
    chat2 = db.add_chat({.guid = "c2", .chat_identifier = "07700 900123", .members = {ann}});
    other_chat = db.add_chat({.guid = "c3", .members = {bob}});

    add("plain", {.text = "Hello", .handle_id = ann, .is_read = 1});
    add("body only", {.attributed_body = body_of("Hello"), .handle_id = ann});
    // The body differs by a single trailing space: enough to count as a disagreement, while the
    // text still comes from the column.
    add("disagree", {.text = "Hello", .attributed_body = body_of("Hello "), .handle_id = ann});
    add("bad body with text", {.text = "Hi", .attributed_body = kGarbage});
    add("bad body alone", {.attributed_body = kGarbage});
    add("retracted", {.text = "x", .date_retracted = 5});
    // Has an edit date but nothing visible left, only a placeholder and a space, so it must load
    // as unsent and not as edited.
    add("edited empty", {.text = "\uFFFC ", .date_edited = 5});
    add("edited", {.text = "new words", .date_edited = 5});
    // The item type alone would make this an event; the associated type 2000 has to win. The
    // target keeps only what follows `p:0/`, which is the guid of the first message.
    add("reaction", {.item_type = 1, .associated_message_guid = "p:0/plain", .associated_message_type = 2000});
    // 1999 lies just below the reaction range and 4000, in the next message, just above it. The
    // first falls back to its item type and becomes an event; the second has none and stays an
    // ordinary message.
    add("event", {.item_type = 1, .associated_message_type = 1999});
    add("not a reaction", {.text = "t", .associated_message_type = 4000});
    // The error must outweigh the read date, giving Failed and not Read. The row names no handle,
    // so the participant has to come from the chat's member.
    add("failed", {.text = "oops", .is_from_me = 1, .date_read = 9, .error = 4});
    add("played", {.is_audio_message = 1, .is_played = 1});
    add("part unsent", {.text = "still here", .date_edited = 5, .message_summary_info = retracted_parts({1})});
    add("shared", {.text = "in both chats"});
    db.join_chat_message({.chat_id = chat2, .message_id = m["shared"]});
    // Listed both in the chat and under Recently Deleted; the plain join wins, so the message
    // loads as not deleted.
    add("both joins", {.text = "kept"});
    db.join_recently_deleted({.chat_id = chat1, .message_id = m["both joins"]});
    // Added without `add`, which would place it in the first chat by a plain join. Its date is
    // later than every other in the fixture, so it sorts last.
    m["deleted"] = db.add_message({.guid = "deleted", .date = 900'000'000'000'000'000});
    db.join_recently_deleted({.chat_id = chat1, .message_id = m["deleted"], .delete_date = 7});
    // Three parts in three forms: plain text, a typedstream body, and bytes that are neither. The
    // readable ones are joined by a line break into "Hi\nthere", and the third adds one to
    // `unreadable_parts`.
    db.add_recoverable_part({.chat_id = chat1, .message_id = m["deleted"], .part_index = 0, .part_text = std::string("Hi")});
    db.add_recoverable_part({.chat_id = chat1, .message_id = m["deleted"], .part_index = 1, .part_text = body_of("there")});
    db.add_recoverable_part({.chat_id = chat1, .message_id = m["deleted"], .part_index = 2, .part_text = Bytes{'a', 0, 'b'}});
    // Also bypasses `add`, which would give it a date.
    m["no date"] = db.add_message({.guid = "no date", .in_chat = chat1, .text = "when?"});
    // The placeholders run B, Z, A while the rows are joined as A, B, H. The loaded list must be B
    // then A: order comes from the body, Z has no attachment row and H is hidden.
    add("attachments", {.attributed_body = body_with_placeholders({"B", "Z", "A"})});
    db.join_message_attachment(m["attachments"], db.add_attachment({.guid = "A", .filename = "~/a/IMG_1.HEIC", .uti = "public.heic"}));
    db.join_message_attachment(m["attachments"], db.add_attachment({.guid = "B", .transfer_name = "song.m4a", .uti = "public.mpeg-4-audio"}));
    db.join_message_attachment(m["attachments"], db.add_attachment({.guid = "H", .hide_attachment = 1}));
    add("elsewhere", {.in_chat = other_chat, .text = "not chosen"});
  }
};

ExportOptions options_utc() {
  ExportOptions o;
  o.time_zone = "UTC";
  return o;
}

// Throws when the guid is missing, so a lost message fails the test with its name. The reference
// points into the conversation, which must outlive it.
const LoadedMessage& by_guid(const LoadedConversation& c, const std::string& guid) {
  auto it = std::find_if(c.messages.begin(), c.messages.end(), [&](const LoadedMessage& m) { return m.guid == guid; });
  if (it == c.messages.end()) throw std::runtime_error("no message " + guid);
  return *it;
}

TEST(Loader, MessagesTextFlagsAndStatus) {
  LoaderFixture f;
  Store store = open_fixture(f.db);
  auto loaded = load_conversation(store, {{f.chat1, f.chat2}}, options_utc());
  ASSERT_TRUE(loaded) << loaded.error().text();
  const LoadedConversation& c = *loaded;

  // Order: the date as stored (NULL first), then the row id; the shared message once.
  EXPECT_EQ(c.messages.front().guid, "no date");
  EXPECT_EQ(std::count_if(c.messages.begin(), c.messages.end(), [](const auto& m) { return m.guid == "shared"; }), 1);
  EXPECT_FALSE(std::any_of(c.messages.begin(), c.messages.end(), [](const auto& m) { return m.guid == "elsewhere"; }));

  using S = TextSource;
  struct Case {
    const char* guid;
    std::optional<std::string> text;
    S source;
  };
  const Case texts[] = {
      {"plain", "Hello", S::TextColumn},      {"body only", "Hello", S::AttributedBody},
      {"disagree", "Hello", S::TextColumn},   {"bad body with text", "Hi", S::TextColumn},
      {"bad body alone", {}, S::None},        {"deleted", "Hi\nthere", S::RecentlyDeletedParts},
  };
  for (const auto& t : texts) {
    const LoadedMessage& m = by_guid(c, t.guid);
    EXPECT_EQ(m.text, t.text) << t.guid;
    EXPECT_EQ(m.text_source, t.source) << t.guid;
  }

  // The unsent and edited rules.
  struct Flags {
    const char* guid;
    bool unsent, edited, part_unsent, text_unreadable;
  };
  // Having no text is not the same as unreadable text: garbage beside a filled column leaves the
  // last flag false, and garbage alone sets it. A retracted message counts as unsent even though
  // its column still holds text.
  const Flags flags[] = {
      {"plain", false, false, false, false},         {"bad body with text", false, false, false, false},
      {"bad body alone", false, false, false, true}, {"retracted", true, false, false, false},
      {"edited empty", true, false, false, false},   {"edited", false, true, false, false},
      {"part unsent", false, false, true, false},    {"reaction", false, false, false, false},
  };
  for (const auto& fl : flags) {
    const LoadedMessage& m = by_guid(c, fl.guid);
    EXPECT_EQ(std::tuple(m.unsent, m.edited, m.part_unsent, m.text_unreadable),
              std::tuple(fl.unsent, fl.edited, fl.part_unsent, fl.text_unreadable))
        << fl.guid;
  }

  using St = MessageStatus;
  EXPECT_EQ(by_guid(c, "plain").status, St::Read);
  EXPECT_EQ(by_guid(c, "body only").status, St::Unread);
  EXPECT_EQ(by_guid(c, "failed").status, St::Failed);
  EXPECT_TRUE(by_guid(c, "failed").not_delivered);
  EXPECT_EQ(by_guid(c, "played").status, St::Played);

  EXPECT_EQ(by_guid(c, "reaction").kind, EntryKind::Reaction);
  EXPECT_EQ(by_guid(c, "reaction").details->reaction->target_guid, "plain");
  EXPECT_EQ(by_guid(c, "event").kind, EntryKind::Event);
  EXPECT_EQ(by_guid(c, "event").details->event->sentence, "Added someone to the conversation");
  EXPECT_EQ(by_guid(c, "not a reaction").kind, EntryKind::Message);

  const LoadedMessage& deleted = by_guid(c, "deleted");
  EXPECT_TRUE(deleted.recently_deleted);
  EXPECT_EQ(deleted.details->delete_date, 7);
  EXPECT_EQ(deleted.unreadable_parts, 1u);
  EXPECT_FALSE(by_guid(c, "both joins").recently_deleted);
  // A message from the user in a person chat carries the other person.
  EXPECT_EQ(by_guid(c, "failed").participant->raw, "+447700900123");

  const LoadedMessage& with_files = by_guid(c, "attachments");
  ASSERT_EQ(with_files.attachments.size(), 2u);
  EXPECT_EQ(with_files.attachments[0].guid, "B");
  EXPECT_EQ(with_files.attachments[0].kind, AttachmentKind::Audio);
  EXPECT_EQ(with_files.attachments[1].name, "IMG_1.HEIC");
  EXPECT_EQ(with_files.attachments[1].kind, AttachmentKind::Photo);

  // Only "disagree" has both a column and a readable body, so one is compared, none agrees and one
  // disagrees. The two garbage bodies are the 2, and the third deleted part is the final 1.
  EXPECT_EQ(c.check, (AttributedBodyCheck{1, 0, 1, 2, 0, 1}));
  ASSERT_EQ(c.chats.size(), 2u);
  EXPECT_EQ(c.inclusion.merge, MergeKind::SameHandle);
  ASSERT_EQ(c.inclusion.included.size(), 1u);
  EXPECT_EQ(c.inclusion.included[0].chat_rowids, (std::vector<std::int64_t>{f.chat1, f.chat2}));
  // All messages count towards the one person, including the user's own and those whose row names
  // no handle.
  EXPECT_EQ(c.inclusion.included[0].message_count, c.counts.messages);
}

// The counts, checked against plain SQL over the same fixture.
TEST(Loader, CountsAgreeWithSql) {
  LoaderFixture f;
  Store store = open_fixture(f.db);
  sqlite3* db = store.image.connection();
  // Counts ordinary messages of the two chats; `where` is appended to the condition and so must
  // start with AND. UNION and DISTINCT keep a message found through several joins to one. COALESCE
  // matters because a comparison with NULL is not true, and rows without a type would otherwise
  // drop out.
  auto count = [&](const std::string& where) {
    auto s = Statement::prepare(
        db, "SELECT count(DISTINCT m.ROWID) FROM message m WHERE m.ROWID IN (SELECT message_id FROM chat_message_join "
            "WHERE chat_id IN (1, 2) UNION SELECT message_id FROM chat_recoverable_message_join WHERE chat_id IN (1, 2)) "
            "AND COALESCE(m.associated_message_type, 0) NOT BETWEEN 2000 AND 3999 AND "
            "COALESCE(m.associated_message_type, 0) != 1000 AND COALESCE(m.item_type, 0) = 0" + where);
    EXPECT_TRUE(s && *s->step());
    return static_cast<std::uint64_t>(sqlite3_column_int64(s->handle(), 0));
  };
  ASSERT_EQ(f.chat1, 1);
  ASSERT_EQ(f.chat2, 2);

  auto all = load_conversation(store, {{1, 2}}, options_utc());
  ASSERT_TRUE(all) << all.error().text();
  // Of the fixture's 20 messages one is in another chat, one is a reaction and one an event, which
  // leaves 17, with "shared" counted once.
  EXPECT_EQ(all->counts.messages, count(""));
  EXPECT_EQ(all->counts.from_me, count(" AND m.is_from_me != 0"));
  EXPECT_EQ(all->counts.from_them, count(" AND COALESCE(m.is_from_me, 0) = 0"));
  EXPECT_EQ(all->counts.without_time, count(" AND COALESCE(m.date, 0) <= 0"));
  EXPECT_EQ(all->counts.reactions, 1u);
  EXPECT_EQ(all->counts.events, 1u);
  EXPECT_EQ(all->counts.recently_deleted, 1u);
  EXPECT_EQ(all->counts.attachments, 2u);

  // The order: every message of the chats once, by its date as stored (NULL first), then its row id.
  auto order = Statement::prepare(
      db, "SELECT m.guid FROM message m WHERE m.ROWID IN (SELECT message_id FROM chat_message_join WHERE chat_id IN "
          "(1, 2) UNION SELECT message_id FROM chat_recoverable_message_join WHERE chat_id IN (1, 2)) "
          "ORDER BY m.date, m.ROWID");
  ASSERT_TRUE(order);
  std::vector<std::string> want, got;
  while (*order->step()) want.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(order->handle(), 0)));
  for (const auto& m : all->messages) got.push_back(m.guid);
  EXPECT_EQ(got, want);

  // Bounds at a message's own time, and one nanosecond either side of it.
  std::int64_t edge = 5'000'000'000'000'000;  // the fifth message's date
  // Loads with a range from the first message's date to the fifth's, each end moved by the given
  // nanoseconds. Both ends are inclusive: unmoved, the range holds 5 messages, and moving either
  // end inwards by 1 loses exactly one. The undated message falls outside any such range.
  auto bounded = [&](std::int64_t from_offset, std::int64_t to_offset) {
    ExportOptions o = options_utc();
    o.from = apple_time_to_utc(1'000'000'000'000'000 + from_offset);
    o.to = apple_time_to_utc(edge + to_offset);
    return load_conversation(store, {{1, 2}}, o)->counts.messages;
  };
  std::string window = " AND m.date BETWEEN 1000000000000000 AND 5000000000000000";
  EXPECT_EQ(bounded(0, 0), count(window));
  EXPECT_EQ(bounded(0, -1), count(window) - 1);
  EXPECT_EQ(bounded(1, 0), count(window) - 1);
  EXPECT_EQ(bounded(0, 1), count(window));

  // Recently Deleted left out: counted once, however many chosen chats hold it there.
  f.db.join_recently_deleted({.chat_id = 2, .message_id = f.m["deleted"]});
  // Opened after the extra join was added, so the deleted message is now held by both chosen
  // chats. "both joins" must not be counted as left out, since its plain join keeps it in.
  Store again = open_fixture(f.db);
  ExportOptions without = options_utc();
  without.include_recently_deleted = false;
  auto left = load_conversation(again, {{1, 2}}, without);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->counts.recently_deleted_left_out, 1u);
  EXPECT_EQ(left->counts.recently_deleted, 0u);
}

// A conversation long enough to be made on several threads: every message at its place, the rows
// met in the reverse of the transcript's order, and the check counted over all of them.
TEST(Loader, LongConversationMadeOnSeveralThreads) {
  constexpr int kCount = 20000;
  MessagesDbBuilder db;
  // One transaction around all the inserts, so that SQLite does not commit 20,000 times.
  db.exec("BEGIN");
  const std::int64_t ann = db.add_handle({.id = "+447700900123"});
  const std::int64_t chat = db.add_chat({.guid = "c", .chat_identifier = "+447700900123", .members = {ann}});
  for (int i = 0; i < kCount; ++i) {
    const std::string text = "n" + std::to_string(i);
    // Dates fall as row ids rise: message 0 gets 20,000 seconds and the last gets 1, never 0,
    // which would read as no date.
    test_support::MessageRow row{.guid = text, .in_chat = chat, .handle_id = ann,
                                 .date = std::int64_t{kCount - i} * 1'000'000'000};
    // The column and the body agreeing, disagreeing, the body alone, an unreadable body.
    if (i % 4 != 2) row.text = text;
    row.attributed_body = i % 4 == 1 ? body_of("x") : i % 4 == 3 ? kGarbage : body_of(text);
    db.add_message(row);
  }
  db.exec("COMMIT");
  Store store = open_fixture(db);
  auto loaded = load_conversation(store, {{chat}}, options_utc());
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->messages.size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    // Message `i` belongs at `kCount - 1 - i`, so message 0 is at 19999. Its text equals its guid
    // in all four variants: the column wins where there is one, and the body supplies it where
    // there is none.
    const LoadedMessage& m = loaded->messages[static_cast<std::size_t>(kCount - 1 - i)];
    ASSERT_EQ(m.guid, "n" + std::to_string(i));
    ASSERT_EQ(m.text, m.guid);
    ASSERT_TRUE(m.participant);
    ASSERT_EQ(m.participant->raw, "+447700900123");
  }
  // Remainders 0 and 1 have both a column and a readable body, so 10,000 are compared, 5,000
  // agreeing and 5,000 not. Remainder 3 gives the 5,000 unreadable bodies; remainder 2 has no
  // column to compare with and appears nowhere.
  const AttributedBodyCheck want{kCount / 2, kCount / 4, kCount / 4, kCount / 4, 0, 0};
  EXPECT_EQ(loaded->check, want);
  EXPECT_EQ(loaded->counts.messages, std::uint64_t{kCount});
}

TEST(Loader, ZoneNamesAndVisibleText) {
  LoaderFixture f;
  Store store = open_fixture(f.db);
  ExportOptions o = options_utc();
  // Zone names are matched with their case, so this is refused although the same name in its
  // proper case is accepted below.
  o.time_zone = "europe/london";
  auto refused = load_conversation(store, {{f.chat1}}, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unknown time zone: europe/london.");
  o.time_zone = "Europe/London";
  EXPECT_TRUE(load_conversation(store, {{f.chat1}}, o));
  // Zone data is commonly kept in files named after the zones, so a name that is really a path
  // elsewhere has to be refused too.
  o.time_zone = "../../etc/passwd";
  EXPECT_FALSE(load_conversation(store, {{f.chat1}}, o));

  // Placeholders and spaces are stripped in any mixture, but only from the ends: a placeholder
  // between two letters does not make the text invisible.
  const std::pair<std::optional<std::string>, bool> texts[] = {
      {std::nullopt, false}, {"", false},          {" \uFFFC ", false}, {"\uFFFC\uFFFC", false},
      {"a", true},           {"\uFFFCa\uFFFC", true}, {"\uFFFC \uFFFC", false}, {"x\uFFFCy", true},
  };
  for (const auto& [text, visible] : texts) EXPECT_EQ(has_visible_text(text), visible) << text.value_or("(none)");
}

TEST(Loader, LeftOutHandlesOfTheSameCard) {
  MessagesDbBuilder db;
  test_support::AddressBookBuilder book;
  // The phone number and the e-mail address share nothing in the message store; this card alone
  // ties them to one person.
  book.add_person({.first = "Ann", .phones = {"+447700900123"}, .emails = {"ann@example.com"}});
  std::int64_t phone = db.add_handle({.id = "+447700900123"});
  std::int64_t mail = db.add_handle({.id = "ann@example.com"});
  std::int64_t phone_chat = db.add_chat({.members = {phone}});
  std::int64_t mail_chat = db.add_chat({.members = {mail}});
  for (std::int64_t d : {100, 200, 300}) db.add_message({.in_chat = phone_chat, .text = "p", .date = d * 1'000'000'000'000'000});
  for (std::int64_t d : {150, 250, 350}) db.add_message({.in_chat = mail_chat, .text = "e", .date = d * 1'000'000'000'000'000});
  db.add_message({.in_chat = mail_chat, .date = 260'000'000'000'000'000, .item_type = 1});  // an event: not counted
  Store store = open_fixture(db, &book);

  ExportOptions o = options_utc();
  // The bound sits on the event's own date, so its kind and not its time must keep it out of the
  // count. Of the phone messages 100 and 200 fall within it, of the mail messages 150 and 250,
  // which gives 2 on each side.
  o.to = apple_time_to_utc(260'000'000'000'000'000);
  auto loaded = load_conversation(store, {{phone_chat}}, o);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const HandleInclusion& in = loaded->inclusion;
  EXPECT_EQ(in.merge, MergeKind::SameContact);
  ASSERT_EQ(in.included.size(), 1u);
  EXPECT_EQ(in.included[0].message_count, 2u);
  // The mail chat was not chosen, yet its handle is reported with the number of messages the same
  // dates would have brought in.
  ASSERT_EQ(in.left_out.size(), 1u);
  EXPECT_EQ(in.left_out[0].participant.raw, "ann@example.com");
  EXPECT_EQ(in.left_out[0].message_count, 2u);
}

}  // namespace
}  // namespace tarnik::messages
