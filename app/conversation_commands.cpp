// list_conversations and export_conversation.
#include "app/command_steps.hpp"
#include "app/dispatcher.hpp"
#include "app/page_json.hpp"
#include "app/shell.hpp"

namespace tarnik::app::commands {

using core::async::Task;

Task<Answer> list_conversations(const ArgumentReader& read, App&) {
  auto search = read.text("search");
  if (!search) co_return unexpected(std::move(search).error());
  auto people_only = read.boolean("peopleOnly");
  if (!people_only) co_return unexpected(std::move(people_only).error());
  co_return unexpected(std::string(kNotBuiltYet));
}

Task<Answer> export_conversation(const ArgumentReader& read, App&) {
  auto request = read.export_request("request");
  if (!request) co_return unexpected(std::move(request).error());
  auto channel = read.channel("onStage");
  if (!channel) co_return unexpected(std::move(channel).error());
  co_return unexpected(std::string(kNotBuiltYet));
}

}  // namespace tarnik::app::commands
