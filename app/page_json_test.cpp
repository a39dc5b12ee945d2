// The page's JSON checked byte for byte against Python's json.dumps(value, separators=(",", ":"),
// ensure_ascii=False) of the record the page expects, written as a Python literal: key order, keys
// left out, null names, fractions and escapes.
#include "app/page_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

namespace tarnik::app {
namespace {

using device::DeviceState;
using device::DeviceStateKind;
using session::ReadPhase;
using session::ReadProgress;

struct Case {
  std::string written;  // our JSON
  // Has to stay on one line, since the script evaluates the file line by line; a line break inside
  // a text is therefore spelled \n for Python to decode.
  std::string python;   // the expected value as a Python literal
};

// Python's JSON of each literal, one line each.
std::vector<std::string> python_json(const std::vector<Case>& cases) {
  test_support::TempDir dir;
  std::string literals;
  // The position in the file is what ties a result to its case: literal i gives output line i.
  for (const auto& c : cases) literals += c.python + "\n";
  const auto file = dir.path / "literals.py";
  test_support::write_file(file, std::span(reinterpret_cast<const std::uint8_t*>(literals.data()), literals.size()));
  // ast.literal_eval accepts plain literals only, and a dict keeps the order in which its keys are
  // written, so key order is checked too. The JSON goes out through sys.stdout.buffer as UTF-8
  // bytes, so the locale's encoding for standard output has no say.
  const std::string script =
      "import ast, json, sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    v = ast.literal_eval(line)\n"
      "    sys.stdout.buffer.write(json.dumps(v, separators=(',', ':'), ensure_ascii=False).encode('utf-8') + b'\\n')\n";
  const auto script_file = dir.path / "dump.py";
  test_support::write_file(script_file, std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  std::istringstream out(test_support::command_output("/usr/bin/python3 '" + script_file.string() + "' '" + file.string() + "'"));
  std::vector<std::string> lines;
  // One line is one result: json.dumps escapes a line break inside a text, so the only raw ones
  // are those the script adds. getline drops that break and makes no extra entry after the last
  // one.
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// Every byte that JSON escapes below U+0020, the two that it always escapes, and what it does not.
constexpr char kAwkward[] = "a\"b\\c/\x01\x1f\t\n\r\b\f\x7f \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8";
// A raw string, so the backslashes reach Python and are decoded there: \x01 in the literal becomes
// the one byte that kAwkward holds. The text carries its own single quotes, which lets it be
// joined into a dict as a value and lets the double quote stand unescaped.
constexpr char kAwkwardPython[] = R"('a"b\\c/\x01\x1f\t\n\r\b\f\x7f é 😀 \u2028')";

// Across the cases, each optional key is written at least once and left out at least once, and the
// names, installer and dataFolder appear both as null and with a value. A change to key order,
// spelling or an omission rule in the writers has to be made in these literals as well.
TEST(PageJson, MatchesPythonsJsonByteForByte) {
  // This record and the next split the optional parts of a conversation between them: person has
  // no name but has inContacts and handles, group has a name, participants and matchedMembers.
  // Each covers the branches of write_conversation that the other skips.
  session::Conversation person{.id = "12,57", .name = std::nullopt, .handle = "+44 7700 900123", .is_group = false,
                               .in_contacts = true, .message_count = 3, .first = "2026-01-02T03:04:05Z", .last = "",
                               .handles = std::vector<session::HandleRow>{{.id = "12", .handle = "+447700900123",
                                                                            .services = {"iMessage", "SMS"},
                                                                            .message_count = 2, .first = "", .last = "",
                                                                            .groups = {"40"}, .matched = true}}};
  // One participant lacks a name and the other has one, so null and text are both written within
  // one array. The message count of 0 and the unset first and last must still appear, as 0 and
  // empty texts.
  session::Conversation group{.id = "40", .name = kAwkward, .handle = "chat99", .is_group = true,
                              .participants = std::vector<session::Participant>{{std::nullopt, "+1 555"}, {"Ann", "a@b"}},
                              .message_count = 0, .matched_members = std::vector<std::string>{"Ann"}};
  session::ConversationList list{.items = {person, group}, .total = 7, .contact_names = true};

  // The seven counts differ, and so do the three hashes, so two swapped fields would change the
  // text. left_out is empty to show that its key stays, with [].
  session::ExportResult exported{.files = {{"T.txt", 10}, {"T transcript.pdf", 20}, {"T manifest.json", 30}},
                                 .counts = {1, 2, 3, 4, 5, 6, 7},
                                 .hashes = {"aa", "bb", "cc"},
                                 .first = "2026-01-01T00:00:00Z",
                                 .last = "",
                                 .read_at = "2026-02-01T10:00:00Z",
                                 .read_from = "iPhone",
                                 .included = {{"+44", 9}},
                                 .left_out = {},
                                 .groups = {"40"}};
  // Differs from exported in read_started alone, so the pair pins where that key appears and that
  // it is otherwise left out.
  session::ExportResult started = exported;
  started.read_started = "2026-02-01T09:00:00Z";

  // Every optional field is set here, against write_kept_copy({}) below, where none is and the six
  // booleans remain.
  session::KeptCopy full{.kept = true, .kept_on = "2026-03-01T00:00:00Z", .readable = true, .unlocked = true,
                         .open = true, .open_kept = true, .open_earlier = false, .read_at = "2026-02-01T10:00:00Z",
                         .read_started = "2026-02-01T09:00:00Z", .reading_seconds = 600, .iphone = "same"};
  // connected is false among flags that are true, so a mix-up with one of its neighbours shows. 1
  // << 20 is expected as 1048576.
  session::CleanUpPlan plan{.files_count = 3, .files_bytes = 60, .copy_bytes = 1 << 20,
                            .installer = session::CleanUpInstaller{"Tarnik Import.dmg", 5},
                            .created_today = true, .made_by_app = true, .connected = false, .theme = true};
  // need_bytes is not set, so the expected 3000000000 is the record's own default; a changed
  // default makes this case fail.
  session::Preflight preflight{.estimate_minutes = 5, .estimate_low_minutes = 4, .estimate_high_minutes = 8,
                               .free_bytes = 9, .has_backup_password = true, .used_gb = 64,
                               .keep = {{"messages", "Messages", 100, std::nullopt}, {"contacts", "Contacts", 5, "contacts"}}};

  // Some values sit at edges. 1ull << 40 must come out as 1099511627776, beyond 32 bits. 0.1 + 0.2
  // needs all the digits of 0.30000000000000004 to read back as the same double. NaN is expected
  // as None, since json.dumps would write the bare word NaN, which is not JSON. Where
  // kAwkwardPython is joined in, std::string starts the sum, because two character arrays cannot
  // be added.
  const std::vector<Case> cases = {
      {write_device_state(DeviceState{}), "{'state': 'waiting'}"},
      {write_device_state({.state = DeviceStateKind::Waiting, .listed = true}), "{'state': 'waiting', 'listed': True}"},
      {write_device_state({.state = DeviceStateKind::Several, .count = 2}), "{'state': 'several', 'count': 2}"},
      {write_device_state({.state = DeviceStateKind::NotAnswering, .since = 1760000000123}),
       "{'state': 'not-answering', 'since': 1760000000123}"},
      {write_device_state({.state = DeviceStateKind::Connected, .model = kAwkward, .ios = "17.2", .used_gb = 64,
                           .trusted_before = false, .trust_made_by_app = true, .owner_name = ""}),
       std::string("{'state': 'connected', 'model': ") + kAwkwardPython +
           ", 'ios': '17.2', 'usedGB': 64, 'trustedBefore': False, 'trustMadeByApp': True, 'ownerName': ''}"},
      {write_device_state({.state = DeviceStateKind::TrustDenied}), "{'state': 'trust-denied'}"},
      {write_read_progress(ReadProgress{}),
       "{'phase': 'waitPasscode', 'percent': 0.0, 'receivedBytes': 0, 'keptBytes': 0, 'etaMinutes': 0, 'found': []}"},
      {write_read_progress({.phase = ReadPhase::Reading, .percent = 37.5, .received_bytes = 1ull << 40, .kept_bytes = 7,
                            .eta_minutes = 12, .found = {{"messages", "Messages", 3}, {"contacts", "Contacts", 0}}}),
       "{'phase': 'reading', 'percent': 37.5, 'receivedBytes': 1099511627776, 'keptBytes': 7, 'etaMinutes': 12, "
       "'found': [{'key': 'messages', 'label': 'Messages', 'bytes': 3}, {'key': 'contacts', 'label': 'Contacts', "
       "'bytes': 0}]}"},
      {write_read_progress({.phase = ReadPhase::Error, .percent = 100, .code = "device", .message = kAwkward,
                            .waiting_since = "2026-11-21T10:41:07Z"}),
       std::string("{'phase': 'error', 'percent': 100.0, 'receivedBytes': 0, 'keptBytes': 0, 'etaMinutes': 0, "
                   "'found': [], 'code': 'device', 'message': ") +
           kAwkwardPython + ", 'waitingSince': '2026-11-21T10:41:07Z'}"},
      {write_read_progress({.phase = ReadPhase::Done, .percent = std::nan("")}),
       "{'phase': 'done', 'percent': None, 'receivedBytes': 0, 'keptBytes': 0, 'etaMinutes': 0, 'found': []}"},
      {write_read_progress({.phase = ReadPhase::CableOut, .percent = 0.1 + 0.2}),
       "{'phase': 'cableOut', 'percent': 0.30000000000000004, 'receivedBytes': 0, 'keptBytes': 0, 'etaMinutes': 0, "
       "'found': []}"},
      {write_preflight(preflight),
       "{'estimateMinutes': 5, 'estimateLowMinutes': 4, 'estimateHighMinutes': 8, 'needBytes': 3000000000, "
       "'freeBytes': 9, 'hasBackupPassword': True, 'usedGB': 64, 'keep': [{'key': 'messages', 'label': 'Messages', "
       "'bytes': 100}, {'key': 'contacts', 'label': 'Contacts', 'bytes': 5, 'option': 'contacts'}]}"},
      {write_conversation_list(list),
       std::string("{'items': [{'id': '12,57', 'name': None, 'handle': '+44 7700 900123', 'isGroup': False, "
                   "'inContacts': True, 'messageCount': 3, 'first': '2026-01-02T03:04:05Z', 'last': '', 'handles': "
                   "[{'id': '12', 'handle': '+447700900123', 'services': ['iMessage', 'SMS'], 'messageCount': 2, "
                   "'first': '', 'last': '', 'groups': ['40'], 'matched': True}]}, {'id': '40', 'name': ") +
           kAwkwardPython +
           ", 'handle': 'chat99', 'isGroup': True, 'participants': [{'name': None, 'handle': '+1 555'}, {'name': "
           "'Ann', 'handle': 'a@b'}], 'messageCount': 0, 'first': '', 'last': '', 'matchedMembers': ['Ann']}], "
           "'total': 7, 'contactNames': True}"},
      {write_conversation_list({}), "{'items': [], 'total': 0, 'contactNames': False}"},
      {write_export_result(exported),
       "{'files': [{'name': 'T.txt', 'bytes': 10}, {'name': 'T transcript.pdf', 'bytes': 20}, {'name': 'T "
       "manifest.json', 'bytes': 30}], 'counts': {'total': 1, 'fromMe': 2, 'fromThem': 3, 'edited': 4, 'unsent': 5, "
       "'attachments': 6, 'recentlyDeleted': 7}, 'hashes': {'source': 'aa', 'transcript': 'bb', 'pdf': 'cc'}, "
       "'first': '2026-01-01T00:00:00Z', 'last': '', 'readAt': '2026-02-01T10:00:00Z', 'readFrom': 'iPhone', "
       "'included': [{'handle': '+44', 'messageCount': 9}], 'leftOut': [], 'groups': ['40']}"},
      {write_export_result(started),
       "{'files': [{'name': 'T.txt', 'bytes': 10}, {'name': 'T transcript.pdf', 'bytes': 20}, {'name': 'T "
       "manifest.json', 'bytes': 30}], 'counts': {'total': 1, 'fromMe': 2, 'fromThem': 3, 'edited': 4, 'unsent': 5, "
       "'attachments': 6, 'recentlyDeleted': 7}, 'hashes': {'source': 'aa', 'transcript': 'bb', 'pdf': 'cc'}, "
       "'first': '2026-01-01T00:00:00Z', 'last': '', 'readAt': '2026-02-01T10:00:00Z', 'readStarted': "
       "'2026-02-01T09:00:00Z', 'readFrom': 'iPhone', 'included': [{'handle': '+44', 'messageCount': 9}], 'leftOut': "
       "[], 'groups': ['40']}"},
      {write_kept_copy({}),
       "{'kept': False, 'readable': False, 'unlocked': False, 'open': False, 'openKept': False, 'openEarlier': False}"},
      {write_kept_copy(full),
       "{'kept': True, 'keptOn': '2026-03-01T00:00:00Z', 'readable': True, 'unlocked': True, 'open': True, "
       "'openKept': True, 'openEarlier': False, 'readAt': '2026-02-01T10:00:00Z', 'readStarted': "
       "'2026-02-01T09:00:00Z', 'readingSeconds': 600, 'iphone': 'same'}"},
      {write_leftovers({.found = true, .parts_left = true}),
       "{'found': True, 'copyLeft': False, 'partsLeft': True, 'ended': False}"},
      {write_clean_up_plan({}, std::nullopt),
       "{'files': {'count': 0, 'bytes': 0}, 'copyBytes': 0, 'installer': None, 'trust': {'createdToday': False, "
       "'madeByApp': False, 'connected': False}, 'theme': False, 'dataFolder': None}"},
      {write_clean_up_plan(plan, "~/.local/share"),
       "{'files': {'count': 3, 'bytes': 60}, 'copyBytes': 1048576, 'installer': {'name': 'Tarnik Import.dmg', "
       "'bytes': 5}, 'trust': {'createdToday': True, 'madeByApp': True, 'connected': False}, 'theme': True, "
       "'dataFolder': '~/.local/share'}"},
      {write_texts({}), "[]"},
      {write_texts({"files", "copy", kAwkward}), std::string("['files', 'copy', ") + kAwkwardPython + "]"},
      {json_text("transcript"), "'transcript'"},
  };
  const auto expected = python_json(cases);
  // A fatal check: with fewer lines than cases, as after a Python error, the loop would read past
  // the end of expected.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].written, expected[i]) << cases[i].python;
}

// Texts are looked through eight bytes at a time: each byte that is escaped, and some that are not,
// at every place in a word and across the words' edges, at the start and end of short and long texts.
TEST(PageJson, EscapesWhereverTheByteFalls) {
  struct Piece {
    std::string bytes, python;
  };
  // The zero byte needs std::string(1, '\0'), as a plain "\0" would end at once and give an empty
  // text; for Python it is spelled \x00, since its parser refuses a raw zero byte. The last piece
  // puts four escaped bytes in a row.
  const std::vector<Piece> pieces = {
      {"\"", "\""},        {"\\", "\\\\"},       {std::string(1, '\0'), "\\x00"}, {"\x01", "\\x01"},
      {"\x1f", "\\x1f"},   {"\n", "\\n"},        {"\t", "\\t"},                 {" ", " "},
      {"\x7f", "\\x7f"},   {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", "\\u2028"},   {"\"\\\n\"", "\"\\\\\\n\""},
  };
  std::vector<std::string> texts;
  std::string python = "[";
  for (const auto& piece : pieces) {
    // Lengths 0 to 17 place the first copy at each offset of an eight-byte word, and also beyond
    // two whole words.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 5, 8, 13}) {
        const std::string head(before, 'x'), tail(after, 'y');
        // Two copies per text, the second at the very end. With before 7 and after 0, a one-byte
        // piece lands on bytes 7 and 8, the last of one word and the first of the next, counted
        // from the start of the text.
        texts.push_back(head + piece.bytes + tail + piece.bytes);
        python += "'" + head + piece.python + tail + piece.python + "', ";
      }
    }
  }
  texts.push_back("");
  // Each earlier entry ended in a comma and a space, so the empty text can close the list
  // directly.
  python += "'']";
  // All 1081 texts (12 pieces, 18 lengths before, 5 after, and the empty one) go as one array, so
  // Python starts once and returns one line.
  const auto expected = python_json({{write_texts(texts), python}});
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(write_texts(texts), expected[0]);
}

}  // namespace
}  // namespace tarnik::app
