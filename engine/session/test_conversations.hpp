// A small phone's messages and address book for the listing and export tests, as a built backup.
//
//   Ann Lee (a card with two numbers):  chats 1 (iMessage) and 2 (SMS) with +447700900123, chat 7
//                                       with +447700900456
//   bob@example.com (no card):          chat 3
//   the short code 12345:               chat 4
//   "Trip" (Ann and Bob):               chat 5
//   a group without a name (Ann, +447700900999, +447700900888): chat 6
#pragma once

#include <chrono>
#include <string>

#include "tests/support/address_book.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::session::testing {

struct ConversationsIds {
  std::string ann = "1,2,7";
  std::string ann_main = "1,2";  // +447700900123
  std::string ann_second = "7";  // +447700900456
  std::string bob = "3";
  std::string short_code = "4";
  std::string trip = "5";
  std::string unnamed_group = "6";
};

inline std::int64_t at(std::chrono::sys_seconds time) {
  return test_support::apple_date(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
}

inline const test_support::BuiltBackup& conversations_backup() {
  static const test_support::BuiltBackup backup = [] {
    using namespace std::chrono;
    using test_support::MessagesDbBuilder;
    MessagesDbBuilder db;
    auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
    auto ann_sms = db.add_handle({.id = "+447700900123", .service = "SMS"});
    auto ann2 = db.add_handle({.id = "+447700900456", .service = "SMS"});
    auto bob = db.add_handle({.id = "bob@example.com", .service = "iMessage"});
    auto code = db.add_handle({.id = "12345", .service = "SMS"});
    auto h999 = db.add_handle({.id = "+447700900999", .service = "iMessage"});
    auto h888 = db.add_handle({.id = "+447700900888", .service = "iMessage"});

    auto c1 = db.add_chat({.rowid = 1, .guid = "iMessage;-;+447700900123", .chat_identifier = "+447700900123",
                           .service_name = "iMessage", .members = {ann}});
    auto c2 = db.add_chat({.rowid = 2, .guid = "SMS;-;+447700900123", .chat_identifier = "+447700900123",
                           .service_name = "SMS", .members = {ann_sms}});
    auto c3 = db.add_chat({.rowid = 3, .guid = "iMessage;-;bob@example.com", .chat_identifier = "bob@example.com",
                           .service_name = "iMessage", .members = {bob}});
    auto c4 = db.add_chat({.rowid = 4, .guid = "SMS;-;12345", .chat_identifier = "12345", .service_name = "SMS",
                           .members = {code}});
    auto c5 = db.add_chat({.rowid = 5, .guid = "iMessage;+;chat5", .chat_identifier = "chat5", .service_name = "iMessage",
                           .display_name = "Trip", .style = test_support::kGroupChatStyle, .members = {ann, bob}});
    auto c6 = db.add_chat({.rowid = 6, .guid = "iMessage;+;chat6", .chat_identifier = "chat6", .service_name = "iMessage",
                           .style = test_support::kGroupChatStyle, .members = {ann, h999, h888}});
    auto c7 = db.add_chat({.rowid = 7, .guid = "SMS;-;+447700900456", .chat_identifier = "+447700900456",
                           .service_name = "SMS", .members = {ann2}});

    int n = 0;
    auto say = [&](std::int64_t chat, std::int64_t handle, sys_seconds when, bool from_me = false) {
      db.add_message({.guid = "M" + std::to_string(++n), .in_chat = chat, .text = "message " + std::to_string(n),
                      .handle_id = handle, .is_from_me = from_me ? 1 : 0, .date = at(when)});
    };
    // Ann: the edges of 1 March 2024 in London (GMT then) and a message on each side of it.
    say(c1, ann, sys_days{2024y / March / 1});
    say(c1, ann, sys_days{2024y / March / 1} + 23h + 59min + 59s, true);
    say(c1, ann, sys_days{2024y / March / 2});
    say(c2, ann_sms, sys_days{2024y / February / 29} + 23h + 59min + 59s);
    say(c7, ann2, sys_days{2024y / March / 5} + 12h);
    // Bob: either side of 18 October 2015 00:00 in Sao Paulo, which that night went from 23:59:59
    // straight to 01:00.
    say(c3, bob, sys_days{2015y / October / 18} + 2h + 59min + 59s);
    say(c3, bob, sys_days{2015y / October / 18} + 3h);
    say(c4, code, sys_days{2024y / January / 10});
    say(c5, ann, sys_days{2024y / March / 3});
    say(c5, bob, sys_days{2024y / March / 3} + 1h);
    say(c6, h999, sys_days{2024y / March / 4});

    test_support::AddressBookBuilder book;
    book.add_person({.first = "Ann", .last = "Lee", .phones = {"+447700900123", "+447700900456"}});
    return test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()},
                                       {.relative_path = test_support::kAddressBookPath, .contents = book.bytes()}});
  }();
  return backup;
}

}  // namespace tarnik::session::testing
