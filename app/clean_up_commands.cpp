// recover_leftovers, clean_up_plan and clean_up. None of the three passes an engine failure on: each
// has an answer that stands in when its step cannot run or fails in the step runner.
#include "app/command_steps.hpp"
#include "app/dispatcher.hpp"
#include "app/page_json.hpp"
#include "app/shell.hpp"

namespace tarnik::app::commands {

using core::async::Task;

Task<Answer> recover_leftovers(const ArgumentReader&, App&) { co_return unexpected(std::string(kNotBuiltYet)); }

Task<Answer> clean_up_plan(const ArgumentReader&, App&) { co_return unexpected(std::string(kNotBuiltYet)); }

Task<Answer> clean_up(const ArgumentReader& read, App&) {
  auto what = read.clean_up_request("what");
  if (!what) co_return unexpected(std::move(what).error());
  auto channel = read.channel("onItem");
  if (!channel) co_return unexpected(std::move(channel).error());
  co_return unexpected(std::string(kNotBuiltYet));
}

}  // namespace tarnik::app::commands
