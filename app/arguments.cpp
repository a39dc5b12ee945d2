#include "app/arguments.hpp"

#include <algorithm>

namespace tarnik::app {

Expected<NotedJson, CommandError> parse_json_noting_duplicates(std::string_view text) {
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames;
  std::vector<std::vector<std::string>> duplicates;
  // `depth` counts the arrays and objects open around the event's place. The reader walks any
  // nesting without recursion; a start refused here leaves that value out, and no later event
  // inside it comes with a depth below the limit.
  auto note = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (depth >= kMaxJsonDepth) return false;
        if (event == Json::parse_event_t::object_start) frames.push_back({true, {}, {}});
        else frames.push_back({false, {}, "[]"});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (depth > kMaxJsonDepth) break;  // inside an object left out
        auto& frame = frames.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (!frame.keys.insert(key).second) {
          std::vector<std::string> path;
          for (std::size_t i = 0; i + 1 < frames.size(); ++i) path.push_back(frames[i].last_key);
          path.push_back(key);
          duplicates.push_back(std::move(path));
        }
        frame.last_key = key;
        break;
      }
      case Json::parse_event_t::value: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), note);
    return NotedJson{std::move(value), std::move(duplicates)};
  } catch (const Json::exception& e) {  // a syntax error, or a number too large for a double
    return unexpected(CommandError::json(e.what()));
  }
}

Arguments Arguments::from(Json value, const std::vector<std::vector<std::string>>& duplicates,
                          const std::vector<std::string>& prefix) {
  Arguments arguments;
  if (value.is_object()) arguments.object = std::move(value);
  for (const auto& path : duplicates) {
    if (path.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), path.begin())) continue;
    const std::size_t depth = path.size() - prefix.size();
    if (depth == 1) arguments.given_twice.insert(path.back());
    if (depth == 2) arguments.field_given_twice.try_emplace(path[prefix.size()], path.back());
    // Deeper objects are no records: nothing a command reads has them.
  }
  return arguments;
}

}  // namespace tarnik::app
