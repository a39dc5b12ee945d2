// list_conversations and export_conversation.
#include <asio/post.hpp>

#include "app/command_steps.hpp"
#include "app/page_json.hpp"
#include "app/shell.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/listing.hpp"

namespace tarnik::app::commands {

using core::async::Task;
using session::SessionShared;

// Both arguments are read before the step is built, so a refused one ends the call without
// reaching the Session.
Task<Answer> list_conversations(const ArgumentReader& read, App& app) {
  CO_TRY(auto search, read.text("search"));
  CO_TRY(auto people_only, read.boolean("peopleOnly"));
  auto step = [search = std::move(search), people_only = people_only](std::shared_ptr<SessionShared> shared) {
    return session::list_step(std::move(shared), search, people_only);
  };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY(auto list, co_await std::move(pending));
  // The text is written first because the post below moves the list away; after that only `json`
  // may be used.
  std::string json = write_conversation_list(list);
  // A long list is thousands of small blocks, and freeing them takes about as long as writing its
  // text: they are freed in a turn of the runtime of their own rather than before the answer goes.
  asio::post(app.shell().task_executor(), [done = std::move(list)] {});
  co_return json;
}

TARNIK_ASIO_FRAMES_BEGIN
Task<Answer> export_conversation(const ArgumentReader& read, App& app) {
  CO_TRY(auto request, read.export_request("request"));
  CO_TRY(auto channel, read.channel("onStage"));

  // Each field is moved out, so `request` must not be read after this.
  session::ExportRequest wanted{.id = std::move(request.id),
                                .from = std::move(request.from),
                                .to = std::move(request.to),
                                .my_name = std::move(request.my_name),
                                .their_name = std::move(request.their_name),
                                .time_zone = std::move(request.time_zone),
                                .handles = std::move(request.handles)};
  // Copies of the sink share one function and through it one channel, which stays held at least
  // until the last copy goes. Each stage passes through json_text before it is sent.
  session::StageSink stages = std::make_shared<const std::function<void(std::string)>>(
      [channel = std::move(channel)](std::string stage) { channel->send(json_text(stage)); });
  // Mutable because the call moves `wanted` and `stages` out of the closure: the step is good for
  // one call only, and a second would export from emptied values.
  auto step = [wanted = std::move(wanted), stages = std::move(stages)](std::shared_ptr<SessionShared> shared) mutable {
    return session::export_step(std::move(shared), std::move(wanted), std::move(stages));
  };
  auto pending = run_session_step(app, std::move(step));
  // A failed step ends the command here, and its error becomes the rejection.
  CO_TRY(auto result, co_await std::move(pending));
  co_return write_export_result(result);
}
TARNIK_ASIO_FRAMES_END

}  // namespace tarnik::app::commands
