/*
 * Checks the exact lines annotate_message gives for messages built in memory, with no database
 * behind them. Most checks go through Fixture::lines, so a test first puts reply and reaction
 * targets into the fixture's messages or targets and then asks for the lines. The dates used fall
 * in January, when London is on GMT, so the expected times equal UTC.
 */
#include "engine/transcript/annotations.hpp"

#include <gtest/gtest.h>

namespace tarnik::transcript {

using namespace messages;

namespace {

// The other fields keep their defaults, and each test sets just those it is about.
LoadedMessage message(std::string guid, std::optional<std::string> text = {}) {
  LoadedMessage m;
  m.guid = std::move(guid);
  m.text = std::move(text);
  return m;
}

// Braced initialisers run from left to right, so the name is copied into the guid before it is
// moved from.
Attachment photo(std::string name) { return {"g-" + name, std::move(name), AttachmentKind::Photo, {}, {}, {}}; }

// 2024-01-05 10:00:00 UTC as an Apple date in seconds.
constexpr std::int64_t kTen = 726'141'600;

struct Fixture {
  std::vector<LoadedMessage> messages;
  TargetLookup targets;
  TimeZone zone = parse_time_zone("Europe/London").value();
  // A new context for each call notes the targets of the messages as they are now, and holds no
  // reference across a later push_back.
  std::vector<std::string> lines(const LoadedMessage& m) {
    AnnotationContext context(messages, targets, zone);
    return annotate_message(context, m).lines;
  }
};

using Lines = std::vector<std::string>;

TEST(Annotations, TextPlaceholdersAndAttachments) {
  Fixture f;
  LoadedMessage m = message("m", "first\uFFFCsecond");
  m.attachments = {photo("IMG_0001.HEIC")};
  EXPECT_EQ(f.lines(m), (Lines{"first", "[Photo: IMG_0001.HEIC]", "second"}));
  // Two marks and one attachment: the second mark has nothing to take and gets the placeholder
  // line.
  m.text = "a\uFFFCb\uFFFC";
  EXPECT_EQ(f.lines(m), (Lines{"a", "[Photo: IMG_0001.HEIC]", "b", "[Attachment: not on the iPhone]"}));
  // The empty piece after the trailing mark adds no line.
  m.text = "text\uFFFC";
  EXPECT_EQ(f.lines(m), (Lines{"text", "[Photo: IMG_0001.HEIC]"}));
  m.text.reset();
  m.attachments.push_back({"a", "memo.m4a", AttachmentKind::Audio, {}, {}, {}});
  // The flag renames only the Audio attachment; the photo keeps its label.
  m.audio_message = true;
  EXPECT_EQ(f.lines(m), (Lines{"[Photo: IMG_0001.HEIC]", "[Audio message: memo.m4a]"}));
  // Blank lines alone are replaced by the one fixed line.
  EXPECT_EQ(f.lines(message("blank", "  \n ")), (Lines{"[This message has no text or attachments on the iPhone]"}));

  AnnotationContext context(f.messages, f.targets, f.zone);
  // Called directly because lines() drops the count. Two of the three lines are changed, one
  // starting with a bracket and one starting like a date.
  Annotation escaped = annotate_message(context, message("e", "[hi]\nline\n5 Jan party"));
  EXPECT_EQ(escaped.lines, (Lines{"\\[hi]", "line", "\\5 Jan party"}));
  EXPECT_EQ(escaped.escaped, 2u);
}

TEST(Annotations, Reactions) {
  Fixture f;
  f.messages.push_back(message("target", "Hello there"));
  auto reaction = [&](std::int64_t type, std::optional<std::string> emoji = {}) {
    LoadedMessage m = message("r");
    m.kind = EntryKind::Reaction;
    // The type goes through the real parse_reaction, so these cases also cover how a type number
    // becomes an index, a removal and a code.
    m.details.fill().reaction = parse_reaction(type, "target", emoji);
    return f.lines(m)[0];
  };
  EXPECT_EQ(reaction(2000), "[Loved \u201cHello there\u201d]");
  EXPECT_EQ(reaction(3004), "[Removed an exclamation mark from \u201cHello there\u201d]");
  EXPECT_EQ(reaction(2006), "[Reacted  to \u201cHello there\u201d]");
  EXPECT_EQ(reaction(2006, "\U0001F600"), "[Reacted \U0001F600 to \u201cHello there\u201d]");
  EXPECT_EQ(reaction(1000), "[Placed a sticker on \u201cHello there\u201d]");
  EXPECT_EQ(reaction(2042), "[Reacted to \u201cHello there\u201d (reaction type 2042)]");
  // A removal of an unlisted type shows the code of the matching addition, 3500 - 1000 = 2500.
  EXPECT_EQ(reaction(3500), "[Removed a reaction from \u201cHello there\u201d (reaction type 2500)]");
}

TEST(Annotations, RepliesAndTargets) {
  Fixture f;
  // Its parts are "a", the photo and "b", numbered 0 to 2.
  LoadedMessage target = message("t", "a\uFFFCb");
  target.date = kTen;
  target.attachments = {photo("IMG_0001.HEIC")};
  f.messages.push_back(target);
  LoadedMessage long_parts = message("long", "the first part of a message\uFFFCthe part after the photo");
  long_parts.date = kTen;
  long_parts.attachments = {photo("IMG_0002.HEIC")};
  f.messages.push_back(long_parts);
  // Sixty seconds after kTen, so the expected time is 10:01:00.
  f.targets["outside"] = {kTen + 60, std::string("older words")};
  // With neither a date nor visible text, the reply line loses its time and uses the fixed phrase.
  f.targets["blank"] = {{}, std::string(" ")};
  auto reply = [&](std::string guid, std::optional<std::string> part) {
    LoadedMessage m = message("r", "ok");
    m.details.fill().reply = ReplyTarget{std::move(guid), std::move(part)};
    return f.lines(m)[0];
  };
  // Only the 1 before the first ":" counts, and part 1 is the photo.
  EXPECT_EQ(reply("t", "1:0:12"), "[Reply to the message of 2024-01-05 10:00:00 GMT: Photo (IMG_0001.HEIC)]");
  EXPECT_EQ(reply("t", "0"), "[Reply to the message of 2024-01-05 10:00:00 GMT: \u201ca\u201d]");
  // Parts 7 and -1 do not exist, so the whole text is quoted, with a space for the mark.
  EXPECT_EQ(reply("t", "7"), "[Reply to the message of 2024-01-05 10:00:00 GMT: \u201ca b\u201d]");
  EXPECT_EQ(reply("t", "-1"), "[Reply to the message of 2024-01-05 10:00:00 GMT: \u201ca b\u201d]");
  EXPECT_EQ(reply("long", "2"), "[Reply to the message of 2024-01-05 10:00:00 GMT: \u201cthe part after the photo\u201d]");
  EXPECT_EQ(reply("outside", {}), "[Reply to the message of 2024-01-05 10:01:00 GMT: \u201colder words\u201d]");
  EXPECT_EQ(reply("blank", {}), "[Reply to a message with no text]");
  EXPECT_EQ(reply("nowhere", {}), "[Reply to a message that is not on the iPhone]");
}

TEST(Annotations, EditsUnsentAndParts) {
  Fixture f;
  LoadedMessage m = message("m", "now");
  m.edited = true;
  m.details.fill().date_edited = kTen;
  // The middle version has no date and is expected as its quoted text alone, still in its place.
  m.details.fill().earlier_versions = {{kTen - 120, "first"}, {{}, "second"}, {kTen - 60, "third"}};
  EXPECT_EQ(f.lines(m), (Lines{"now", "[Edited 2024-01-05 10:00:00 GMT. Earlier versions, oldest first: 2024-01-05 "
                                      "09:58:00 GMT \u201cfirst\u201d; \u201csecond\u201d; 2024-01-05 09:59:00 GMT "
                                      "\u201cthird\u201d]"}));
  m.details.fill().earlier_versions = {};
  m.edit_history_unreadable = true;
  m.details.fill().date_edited.reset();
  EXPECT_EQ(f.lines(m)[1], "[Edited. The earlier text could not be read.]");

  LoadedMessage u = message("u");
  u.unsent = true;
  u.details.fill().date_retracted = kTen;
  // The unsent line stands alone: it is not blank, so the line for an empty message is not added.
  EXPECT_EQ(f.lines(u), (Lines{"[Unsent 2024-01-05 10:00:00 GMT. The text is no longer on the iPhone.]"}));

  LoadedMessage p = message("p", "kept");
  p.part_unsent = true;
  p.details.fill().deleted_parts = {"gone\nbits"};
  // Each unreadable part gets a line of its own, so the same line is expected twice.
  p.unreadable_parts = 2;
  p.not_delivered = true;
  p.invisible_ink = true;
  // A subject that contains what looks like a date and time, to show that quoted text is escaped
  // inside a line as well.
  p.details.fill().subject = "Re: 12 Jan 2024 at 9:00 from Al";
  // Pins the order too: subject and ink before the text, then the notes on parts, with delivery
  // last.
  EXPECT_EQ(f.lines(p), (Lines{"[Subject: Re: 12\\ Jan 2024 at 9:00 from Al]", "[Sent with Invisible Ink]", "kept",
                               "[Part of this message was unsent]",
                               "[A part of this message is in Recently Deleted on the iPhone: \u201cgone bits\u201d]",
                               "[A part of this message in Recently Deleted on the iPhone could not be read]",
                               "[A part of this message in Recently Deleted on the iPhone could not be read]",
                               "[Not delivered]"}));

  LoadedMessage e = message("e", "x");
  e.kind = EntryKind::Event;
  e.details.fill().event = GroupEvent{"Named the conversation \u201cTrip\u201d", 2};
  // An event's own text follows its sentence.
  EXPECT_EQ(f.lines(e), (Lines{"[Named the conversation \u201cTrip\u201d]", "x"}));
}

}  // namespace
}  // namespace tarnik::transcript
