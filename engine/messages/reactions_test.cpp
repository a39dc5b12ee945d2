/*
 * Pins down how reaction rows, group events, replies and the invisible-ink style are read, using
 * literal values and no database. The first two tests run tables through parse_reaction and
 * describe_group_event, with malformed and unknown input beside the usual forms. Results are
 * compared whole, so a change to any field of ReactionInfo or ReplyTarget shows up.
 */
#include "engine/messages/reactions.hpp"

#include <gtest/gtest.h>

namespace tarnik::messages {
namespace {

TEST(Reactions, ParseReaction) {
  struct Case {
    std::int64_t type;
    const char* guid;
    std::optional<std::string> emoji;
    // Filled by position: part index, reaction index, code, target guid, emoji, removed.
    // Reordering the fields of ReactionInfo would change what the rows below mean.
    ReactionInfo expected;
  };
  // The guid rows cover a part that is missing, not a number, signed or too large for 64 bits; in
  // each the text after the first slash must survive as the target. The type rows cover both sides
  // of the known range: 2007 by way of 3007 gives index 7, 2008 gives 9.
  const Case cases[] = {
      {2001, "p:0/ABC", {}, {0, 1, 2001, "ABC", {}, false}},
      {3001, "p:0/ABC", {}, {0, 1, 2001, "ABC", {}, true}},
      {2000, "bp:ABC", {}, {{}, 0, 2000, "ABC", {}, false}},
      {2000, "ABC", {}, {{}, 0, 2000, "ABC", {}, false}},
      {2006, "ABC", "\U0001F600", {{}, 6, 2006, "ABC", "\U0001F600", false}},
      {2006, "ABC", "", {{}, 6, 2006, "ABC", {}, false}},
      {1000, "ABC", {}, {{}, 8, 1000, "ABC", {}, false}},
      {2008, "ABC", {}, {{}, 9, 2008, "ABC", {}, false}},
      {3500, "ABC", {}, {{}, 9, 2500, "ABC", {}, true}},
      {3007, "ABC", {}, {{}, 7, 2007, "ABC", {}, true}},
      {2002, "p:x/ABC", {}, {{}, 2, 2002, "ABC", {}, false}},
      {2002, "p:ABC", {}, {{}, 2, 2002, "ABC", {}, false}},
      {2002, "p:/ABC", {}, {{}, 2, 2002, "ABC", {}, false}},
      {2002, "p:12/A/B", {}, {12, 2, 2002, "A/B", {}, false}},
      {2002, "p:+3/A", {}, {3, 2, 2002, "A", {}, false}},
      {2002, "p:-/A", {}, {{}, 2, 2002, "A", {}, false}},
      {2002, "p:99999999999999999999/A", {}, {{}, 2, 2002, "A", {}, false}},
      {2002, "p", {}, {{}, 2, 2002, "p", {}, false}},
      {2002, "", {}, {{}, 2, 2002, "", {}, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reaction(c.type, c.guid, c.emoji), c.expected) << c.type << " " << c.guid;
}

TEST(Reactions, GroupEventSentences) {
  // One participant has a contact name and the other just a display text, so the sentences show
  // that the name is preferred and the display text is the fallback.
  Participant named;
  named.display = "+44 7700 900123";
  named.contact_name = "Ann Lee";
  Participant unnamed;
  unnamed.display = "+44 7700 900456";
  struct Case {
    std::int64_t item, action;
    std::optional<std::string> title;
    std::optional<Participant> other;
    const char* sentence;
  };
  // The row with item 2 and action 9 shows that the action plays no part in a naming event. Its
  // title also has a line break and outer blanks, which must not reach the sentence.
  const Case cases[] = {
      {1, 0, {}, named, "Added Ann Lee to the conversation"},
      {1, 1, {}, unnamed, "Removed +44 7700 900456 from the conversation"},
      {1, 0, {}, {}, "Added someone to the conversation"},
      {1, 5, {}, {}, "A change to the conversation (type 1, action 5)"},
      {2, 9, " Trip\n 2024 ", {}, "Named the conversation \u201cTrip 2024\u201d"},
      {2, 0, "   ", {}, "Removed the conversation's name"},
      {2, 0, {}, {}, "Removed the conversation's name"},
      {3, 0, {}, {}, "Left the conversation"},
      {3, 1, {}, {}, "Changed the group photo"},
      {3, 7, {}, {}, "A change to the conversation (type 3, action 7)"},
      {6, 0, {}, {}, "A change to the conversation (type 6, action 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_group_event(c.item, c.action, c.title, c.other), c.sentence);
}

TEST(Reactions, RepliesAndInvisibleInk) {
  EXPECT_EQ(thread_originator_part(std::nullopt, "0:0:5"), std::nullopt);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(thread_originator_part("G", "0:0:5"), (ReplyTarget{"G", "0:0:5"}));
  EXPECT_TRUE(is_invisible_ink("com.apple.MobileSMS.expressivesend.invisibleink"));
  // The match ignores case and does not depend on the text in front of the style's name.
  EXPECT_TRUE(is_invisible_ink("X.InvisibleInk"));
  EXPECT_FALSE(is_invisible_ink("com.apple.messages.effect.CKConfettiEffect"));
  EXPECT_FALSE(is_invisible_ink(std::nullopt));
}

}  // namespace
}  // namespace tarnik::messages
