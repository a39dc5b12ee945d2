// recover_leftovers, clean_up_plan and clean_up. None of the three passes an engine failure on: each
// has an answer that stands in when its step cannot run or fails in the step runner.
#include "app/app_folders.hpp"
#include "app/command_steps.hpp"
#include "app/page_json.hpp"
#include "app/shell.hpp"
#include "engine/core/platform/user_folders.hpp"
#include "engine/session/clean_up.hpp"
#include "engine/session/leftovers.hpp"

namespace tarnik::app::commands {

using core::async::Task;
using session::SessionShared;

namespace {

// Every item asked for, in item order; the copy's always.
std::vector<std::string> items_asked_for(const session::CleanUpRequest& what) {
  std::vector<std::string> items;
  if (what.files) items.emplace_back(session::kItemFiles);
  items.emplace_back(session::kItemCopy);
  if (what.installer) items.emplace_back(session::kItemInstaller);
  if (what.untrust) items.emplace_back(session::kItemUntrust);
  if (what.theme) items.emplace_back(session::kItemTheme);
  return items;
}

}  // namespace

Task<Answer> recover_leftovers(const ArgumentReader&, App& app) {
  auto step = [](std::shared_ptr<SessionShared> shared) { return session::sweep_leftovers(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  auto leftovers = co_await std::move(pending);
  co_return write_leftovers(leftovers ? *leftovers : session::Leftovers{});
}

Task<Answer> clean_up_plan(const ArgumentReader&, App& app) {
  auto step = [](std::shared_ptr<SessionShared> shared) { return session::plan_clean_up(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  auto plan = co_await std::move(pending);
  // Where the app data folder stands, for the page's advice on what may stay after clean-up.
  std::optional<std::string> data_folder;
  if (const auto& data = app.state().app_data; !data.empty()) {
    auto home = core::platform::home_folder();
    data_folder = folder_from_home(data.parent_path(), home ? *home : std::filesystem::path());
  }
  co_return write_clean_up_plan(plan ? *plan : session::CleanUpPlan{}, data_folder);
}

Task<Answer> clean_up(const ArgumentReader& read, App& app) {
  CO_TRY(auto request, read.clean_up_request("what"));
  CO_TRY(auto channel, read.channel("onItem"));

  const session::CleanUpRequest what{.files = request.files,
                                     .installer = request.installer,
                                     .untrust = request.untrust,
                                     .remove_copy = request.remove_copy,
                                     .theme = request.theme};
  session::ItemSender on_item = [channel = std::move(channel)](std::string item) { channel->send(json_text(item)); };
  auto step = [what, on_item = std::move(on_item)](std::shared_ptr<SessionShared> shared) {
    return session::clean_up_step(std::move(shared), what, on_item);
  };
  auto pending = run_session_step(app, std::move(step));
  auto left = co_await std::move(pending);
  co_return write_texts(left ? *left : items_asked_for(what));
}

}  // namespace tarnik::app::commands
