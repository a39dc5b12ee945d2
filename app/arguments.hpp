// A command's arguments as the shell hands them over: one JSON object, with the keys that were
// given twice noted (a JSON reader keeps only one of them, and a record must refuse them).
#pragma once

#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_error.hpp"
#include "engine/core/expected.hpp"

namespace tarnik::app {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the reader builds: the page's calls nest a few levels
// (the call, its arguments, a record, a list of texts).
inline constexpr int kMaxJsonDepth = 16;

// A JSON value and the paths of the keys that appeared more than once in one object: the names of
// the enclosing objects' keys ("[]" for an array) and then the key itself.
struct NotedJson {
  Json value;
  std::vector<std::vector<std::string>> duplicates;
};
// The JSON text read whole; a text that is not JSON gives the reader's message (kind Json). An array or object
// nested deeper than kMaxJsonDepth is read past without being built, with everything inside it: it
// is left out of the array or object that holds it (an object's key may stay, holding a value of
// the kind "discarded"). No tree deeper than that is ever made, and a command refuses what it reads
// there as it refuses any argument of the wrong kind.
Expected<NotedJson, CommandError> parse_json_noting_duplicates(std::string_view text);

struct Arguments {
  Json object = Json::object();
  std::set<std::string> given_twice;  // argument keys given twice
  // For an argument key whose value is a record: the first of its keys given twice.
  std::map<std::string, std::string> field_given_twice;

  // The arguments under `value` (an object; anything else reads as no arguments), with those of
  // `duplicates` that lie under `prefix` (the path of `value` in the text it was read from).
  static Arguments from(Json value, const std::vector<std::vector<std::string>>& duplicates,
                        const std::vector<std::string>& prefix = {});
};

}  // namespace tarnik::app
