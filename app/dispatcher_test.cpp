/*
 * Checks how a command call is looked up, how its arguments are read and how it is answered. The
 * fixture puts an App over a test shell without running setup, so commands that need the Session
 * all give the same known error. Its call() parses JSON text while noting repeated keys, turns the
 * result into Arguments, dispatches it and reads back the answer the shell recorded. The remaining
 * tests look at the name table and at the JSON and channel readers directly, with no App.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/app.hpp"
#include "app/command_arguments.hpp"
#include "app/test_shell.hpp"

namespace tarnik::app {
namespace {

// A name matches only as a whole, byte for byte: a capital, a trailing space or a trailing NUL
// each turns a known name into an unknown one. The NUL row gives its length as 5, because a plain
// literal would stop at the NUL and become "quit".
TEST(Dispatcher, FindsTheCommandsByExactName) {
  struct Case {
    std::string name;
    bool found;
    // Rows that name no kind expect a task command. In rows that are not found the value goes
    // unused, since the kind is compared only when there is an entry.
    CommandKind kind = CommandKind::Task;
  };
  const Case cases[] = {
      {"quit", true},
      {"Quit", false},
      {"quit ", false},
      {"open_apple_devices_store", true, CommandKind::Immediate},
      {"open_apple_devices_stor", false},  // 23 bytes: no command has that length
      {"", false},
      {std::string("quit\0", 5), false},
      {"theme", true, CommandKind::Immediate},
      {"set_theme", true, CommandKind::Immediate},
      {"set_close_guard", true, CommandKind::Immediate},
      {"open_link", true, CommandKind::Immediate},
      {"open_tarnik", true, CommandKind::Immediate},
      {"show_in_folder", true, CommandKind::Immediate},
      {"kept_copy", true},
      {"keep_copy", true},
      {"kept_cop", false},
      {"export_conversation", true},
      {"drag-window", false},    // the shell's own operation, never dispatched
  };
  for (const auto& c : cases) {
    const CommandEntry* entry = find_command(c.name);
    EXPECT_EQ(entry != nullptr, c.found) << c.name;
    // A lookup that fails gives null, so name and kind are asked only of a real entry.
    if (entry) {
      EXPECT_EQ(command_name(*entry), c.name);
      EXPECT_EQ(command_kind(*entry), c.kind) << c.name;
    }
  }
  // Counts over the full name list, which the table above does not cover. The table has seven
  // Immediate rows, so a total of 7 means no other command answers on the main thread; a newly
  // added immediate command fails here until the number is changed.
  int immediate = 0;
  for (auto name : command_names()) {
    const CommandEntry* entry = find_command(name);
    // Stops the test on a listed name that the lookup cannot find, as the next line dereferences
    // the entry.
    ASSERT_NE(entry, nullptr) << name;
    immediate += command_kind(*entry) == CommandKind::Immediate;
  }
  EXPECT_EQ(immediate, 7);
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : context_(build_app_context(embedded_page_files())), app_(shell_, context_, {}) {}

  // Dispatches `name` with the arguments read from `json` and gives its answer.
  std::string call(const std::string& name, const std::string& json) {
    auto parsed = parse_json_noting_duplicates(json);
    EXPECT_TRUE(parsed) << json;
    // Taken before the dispatch because an immediate command records its answer inside it; a count
    // taken afterwards would point one past that answer. The count is also the index of the next
    // answer, which holds as long as calls are made one at a time.
    const std::size_t before = shell_.answers_now();
    // True means only that a command has this name. Refused arguments still give true here, and
    // the refusal arrives through the reply.
    EXPECT_TRUE(app_.dispatch({name, Arguments::from(parsed->value, parsed->duplicates), shell_.reply()}));
    return shell_.answer(before);
  }

  // The order of these three members matters: app_ is constructed from the other two, and members
  // are built in the order declared and destroyed in reverse, so app_ comes last and goes first.
  testing::TestShell shell_;
  AppContext context_;
  App app_;
};

// The sentence is built by the program's own argument_sentence, so the rows pin down the command,
// the key and the reason, while the wording around them may change in one place.
std::string refused(const std::string& command, const std::string& key, const std::string& reason) {
  return "error:" + argument_sentence(command, key, reason);
}

TEST_F(DispatchTest, BadArgumentsAreRefusedWithOneSentenceNamingKeyAndCommand) {
  // No setup ran: the shell holds no Session, and a command whose arguments were read answers as
  // an ended Session does.
  const std::string ended = "error:the session has ended";
  // One reason serves both a string of the wrong form ("7") and a value that is no string (3).
  const std::string channel_reason = "the value is not a channel reference (tarnik-channel: and a number)";
  struct Case {
    std::string command, arguments, answer;
  };
  // A row that expects `ended` shows that its arguments were accepted. Unknown keys are ignored
  // ("extra", "anything"), but a repeated key is refused even when both values would do. A record
  // may also come as an array by position: StartOptions takes [true] but not three elements, and
  // ExportRequest takes three of its seven but neither none nor eight. Values are not converted,
  // so 1 is no boolean.
  const Case cases[] = {
      {"set_close_guard", R"({"on":"yes"})", refused("set_close_guard", "on", "expected a boolean, found a string")},
      {"set_close_guard", R"({})", refused("set_close_guard", "on", "it is missing")},
      {"set_close_guard", R"({"on":true,"on":false})", refused("set_close_guard", "on", "the key is given twice")},
      {"set_close_guard", R"({"on":true})", "ok:null"},
      {"set_close_guard", R"({"on":)" + std::string(100, '[') + std::string(100, ']') + "}",
       refused("set_close_guard", "on", "expected a boolean, found an array")},
      {"check_password", R"({"password":7})", refused("check_password", "password", "expected a string, found a number")},
      {"watch_device", R"({"onChange":"7"})", refused("watch_device", "onChange", channel_reason)},
      {"watch_device", R"({"onChange":3})", refused("watch_device", "onChange", channel_reason)},
      {"list_conversations", R"({"search":"a","peopleOnly":true,"extra":[1]})", ended},
      {"list_conversations", R"({"search":"a"})", refused("list_conversations", "peopleOnly", "it is missing")},
      {"start_reading", R"({"opts":{"contacts":true,"contacts":false},"onProgress":"tarnik-channel:1"})",
       refused("start_reading", "opts", "duplicate field `contacts`")},
      {"start_reading", R"({"opts":{"password":""},"onProgress":"tarnik-channel:1"})",
       refused("start_reading", "opts", "missing field `contacts`")},
      {"start_reading", R"({"opts":[true,"pw","more"],"onProgress":"tarnik-channel:1"})",
       refused("start_reading", "opts", "invalid length 3, expected struct StartOptions with 2 elements")},
      {"start_reading", R"({"opts":[true],"onProgress":"tarnik-channel:1"})", ended},
      {"start_reading", R"({"opts":[false,"pw"],"onProgress":"tarnik-channel:1"})", ended},
      {"start_reading", R"({"opts":{"contacts":false}})", refused("start_reading", "onProgress", "it is missing")},
      {"export_conversation", R"({"request":{"myName":"a"},"onStage":"tarnik-channel:2"})",
       refused("export_conversation", "request", "missing field `id`")},
      {"export_conversation", R"({"request":{"id":"1","myName":null},"onStage":"tarnik-channel:2"})",
       refused("export_conversation", "request", "field `myName`: expected a string, found null")},
      {"export_conversation", R"({"request":[],"onStage":"tarnik-channel:2"})",
       refused("export_conversation", "request", "invalid length 0, expected struct ExportRequest with 7 elements")},
      {"export_conversation", R"({"request":{"id":"1","handles":["1",2]},"onStage":"tarnik-channel:2"})",
       refused("export_conversation", "request", "field `handles`: expected a string, found a number")},
      {"export_conversation", R"({"request":["1",null,"2026-01-01"],"onStage":"tarnik-channel:2"})", ended},
      {"export_conversation", R"({"request":{"id":"1","to":null,"id":"2"},"onStage":"tarnik-channel:2"})",
       refused("export_conversation", "request", "duplicate field `id`")},
      {"export_conversation", R"({"request":["1",null,null,"","","",null,"x"],"onStage":"tarnik-channel:2"})",
       refused("export_conversation", "request", "invalid length 8, expected struct ExportRequest with 7 elements")},
      {"keep_copy", R"({"request":"x"})", refused("keep_copy", "request", "expected struct KeepRequest, found a string")},
      {"keep_copy", R"({"request":{"password":"a","password":"b"}})",
       refused("keep_copy", "request", "duplicate field `password`")},
      {"keep_copy", R"({"request":{}})", ended},
      {"keep_copy", R"({})", refused("keep_copy", "request", "it is missing")},
      {"clean_up", R"({"what":5,"onItem":"tarnik-channel:4"})",
       refused("clean_up", "what", "expected struct CleanUpRequest, found a number")},
      {"clean_up", R"({"what":{"removeCopy":1},"onItem":"tarnik-channel:4"})",
       refused("clean_up", "what", "field `removeCopy`: expected a boolean, found a number")},
      {"clean_up", R"({"what":{"files":true,"files":false},"onItem":"tarnik-channel:4"})",
       refused("clean_up", "what", "duplicate field `files`")},
      {"device_status", R"({"anything":1})", R"(ok:{"state":"waiting"})"},
      {"set_theme", R"({"mode":"Dark"})", "ok:null"},
      {"set_theme", R"({"mode":1})", refused("set_theme", "mode", "expected a string, found a number")},
      {"open_link", R"({"name":"Site"})", "error:that link is not offered"},
      {"open_link", R"({"name":""})", "error:that link is not offered"},
      {"open_link", R"({"name":"app_store"})", "error:that link is not offered"},
      {"open_link", R"({"name":"google_play"})", "error:that link is not offered"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.arguments), c.answer) << c.command << " " << c.arguments;

  // A name is taken up to 1,000 characters, counted as the export stores it: white space trimmed
  // from both ends, nothing else changed (so white space and control characters inside count);
  // its bytes do not count. The texts are JSON, so "\\t" is one tab.
  auto repeated = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  // The id is valid and the channel is well formed, so the name under test is the only thing that
  // can be refused.
  auto named = [](const std::string& key, const std::string& text) {
    return R"({"request":{"id":"1",")" + key + R"(":")" + text + R"("},"onStage":"tarnik-channel:2"})";
  };
  auto too_long = [](const std::string& key) {
    return refused("export_conversation", "request", "field `" + key + "`: longer than 1,000 characters");
  };
  // Worked lengths: 9,000 leading and 6,000 trailing white space characters are trimmed to leave
  // exactly 1,000; "a", 998 tabs and "b" make 1,000, and one more tab makes 1,001. "ab " a
  // thousand times is 2,999 after its last space goes. U+0001 is not white space, so in front of
  // 1,000 letters it stays and makes 1,001.
  const Case names[] = {
      {"export_conversation", named("myName", repeated("a", 1000)), ended},
      {"export_conversation", named("theirName", repeated("\\u00e9", 1000)), ended},
      {"export_conversation", named("myName", repeated("\\t \\n", 3000) + repeated("a", 1000) + repeated(" \\t", 3000)), ended},
      {"export_conversation", named("theirName", "a" + repeated("\\t", 998) + "b"), ended},
      {"export_conversation", named("myName", "a" + repeated("\\u0001", 998) + "b"), ended},
      {"export_conversation", named("myName", repeated("a", 1001)), too_long("myName")},
      {"export_conversation", named("theirName", repeated("\\u00e9", 1001)), too_long("theirName")},
      {"export_conversation", named("theirName", repeated("ab ", 1000)), too_long("theirName")},
      {"export_conversation", named("myName", repeated("a \\n\\t ", 500)), too_long("myName")},
      {"export_conversation", named("theirName", "a" + repeated("\\t", 999) + "b"), too_long("theirName")},
      {"export_conversation", named("myName", "a" + repeated("\\t", 10'000'000) + "b"), too_long("myName")},
      {"export_conversation", named("theirName", "a" + repeated("\\u0001", 999) + "b"), too_long("theirName")},
      {"export_conversation", named("myName", repeated("\\u0001", 1) + repeated("a", 1000)), too_long("myName")},
  };
  // Only the start of the arguments is printed on failure: the row with ten million tabs is over
  // 20 MB of JSON.
  for (const auto& c : names) EXPECT_EQ(call(c.command, c.arguments), c.answer) << c.arguments.substr(0, 60);
  // Nothing was changed by what was refused: the guard is still off, no window was touched.
  EXPECT_TRUE(app_.state().close_guard.load());  // the one accepted call set it
  // Cleared first, so that a refused call which set the guard anyway would show; left on, the
  // check below could not tell.
  app_.state().close_guard = false;
  EXPECT_EQ(call("set_close_guard", R"({"on":"true"})").substr(0, 6), "error:");
  EXPECT_FALSE(app_.state().close_guard.load());
  // This covers the accepted set_theme call with "Dark" as well: it answered ok:null, yet no theme
  // was saved.
  EXPECT_EQ(*app_.state().saved_theme.lock(), std::nullopt);
  // No refusal repeats what the page sent: a value may be a password.
  EXPECT_EQ(call("check_password", R"({"password":["secret"]})").find("secret"), std::string::npos);
}

// Dispatches directly instead of through call(), because the number of answers has to be read the
// moment dispatch returns.
TEST_F(DispatchTest, ImmediateCommandsAnswerBeforeDispatchReturnsAndChannelsEnd) {
  EXPECT_TRUE(app_.dispatch({"theme", {}, shell_.reply()}));
  EXPECT_EQ(shell_.answers_now(), 1u);  // answered on this thread, before dispatch returned
  EXPECT_FALSE(app_.dispatch({"Quit", {}, shell_.reply()}));
  EXPECT_EQ(command_not_found_sentence("Quit"), "there is no command named `Quit`");

  // A channel that was read is let go when its command ends, and the end marker follows; a call
  // refused for its first argument opens no channel.
  EXPECT_EQ(call("watch_device", R"({"onChange":"tarnik-channel:9"})"), "ok:null");
  EXPECT_EQ(call("start_reading", R"({"opts":5,"onProgress":"tarnik-channel:10"})").substr(0, 6), "error:");
  // Task commands run on other threads, so the shell's record is read under its mutex.
  std::lock_guard lock(shell_.record().mutex);
  // The whole map is compared, so an entry for channel 10 would fail the test. "end:0" is an end
  // marker after no messages.
  EXPECT_EQ(shell_.record().channels, (std::map<std::uint32_t, std::vector<std::string>>{{9, {"end:0"}}}));
}

TEST(Arguments, KeysGivenTwiceAndChannelReferences) {
  // Each path is noted when the second key is met, so the outer "args" comes last, after
  // everything inside the first one. "[]" stands for an element of an array, whatever its index.
  auto parsed = parse_json_noting_duplicates(
      R"({"args":{"a":1,"a":2,"r":{"k":1,"k":2,"n":{"x":1,"x":1}},"l":[{"y":1,"y":2}]},"args":{}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->duplicates, (std::vector<std::vector<std::string>>{
                                    {"args", "a"}, {"args", "r", "k"}, {"args", "r", "n", "x"},
                                    {"args", "l", "[]", "y"}, {"args"}}));
  // The prefix picks the paths below "args" and is dropped from them: one further step is an
  // argument given twice, two steps are a field of a record argument. The longer paths, through
  // "n" and "[]", and the bare "args" leave nothing. The value is an empty object, so both results
  // come from the paths alone.
  auto arguments = Arguments::from(nlohmann::ordered_json::object(), parsed->duplicates, {"args"});
  EXPECT_EQ(arguments.given_twice, std::set<std::string>{"a"});
  EXPECT_EQ(arguments.field_given_twice, (std::map<std::string, std::string>{{"r", "k"}}));  // records only
  // Nesting beyond kMaxJsonDepth is never built: left out of an array, no value under a key; keys
  // given twice in there go unnoted.
  const auto nested = [](int depth, const std::string& inside) {
    return std::string(depth, '[') + inside + std::string(depth, ']');
  };
  auto at_limit = parse_json_noting_duplicates(nested(kMaxJsonDepth, "7"));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->value.dump(), nested(kMaxJsonDepth, "7"));
  // The inner [7] would be one level too deep and disappears, while the 8 beside it, at the limit,
  // stays.
  auto beyond = parse_json_noting_duplicates(nested(kMaxJsonDepth, "[7],8"));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->value.dump(), nested(kMaxJsonDepth, "8"));
  // One array fewer, so the object itself sits at the last level allowed and its members "m" and
  // "n" fall beyond it. The plain "o" after them must still be read.
  auto under_key = parse_json_noting_duplicates(nested(kMaxJsonDepth - 1, R"({"m":[1],"n":{"k":1,"k":2},"o":2})"));
  ASSERT_TRUE(under_key);
  const nlohmann::ordered_json* object = &under_key->value;
  while (object->is_array()) object = &object->front();
  EXPECT_EQ(object->value("o", 0), 2);
  for (const auto& member : object->items()) EXPECT_FALSE(member.value().is_structured()) << member.key();
  EXPECT_TRUE(under_key->duplicates.empty());
  auto far = parse_json_noting_duplicates(R"({"args":)" + nested(150'000, "") + "}");
  ASSERT_TRUE(far);
  // The outer object takes one level, which leaves kMaxJsonDepth - 1 for the arrays.
  EXPECT_EQ(far->value["args"].dump(), nested(kMaxJsonDepth - 1, ""));
  EXPECT_FALSE(parse_json_noting_duplicates("{\"a\":"));
  EXPECT_FALSE(parse_json_noting_duplicates("{\"a\":1e999}"));  // refused, not thrown

  struct Case {
    std::string text;
    std::optional<std::uint32_t> number;
  };
  // 4294967295 is the largest 32-bit number; one more is refused and does not wrap to 0. Signs,
  // trailing letters and a capital in the prefix are refused too.
  const Case cases[] = {
      {"tarnik-channel:0", 0u},          {"tarnik-channel:4294967295", 4294967295u},
      {"tarnik-channel:4294967296", {}}, {"tarnik-channel:", {}},
      {"tarnik-channel:-1", {}},         {"tarnik-channel:+1", {}},
      {"tarnik-channel:1a", {}},         {"Tarnik-channel:1", {}},
      {"tarnik-channel 1", {}},          {"1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_channel_reference(c.text), c.number) << c.text;
}

}  // namespace
}  // namespace tarnik::app
