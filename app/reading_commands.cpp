// preflight, start_reading, check_password and stop_reading.
#include "app/command_steps.hpp"
#include "app/page_json.hpp"
#include "app/shell.hpp"
#include "engine/session/password.hpp"
#include "engine/session/preflight.hpp"
#include "engine/session/reading.hpp"

namespace tarnik::app::commands {

using core::async::Task;
using session::SessionShared;

Task<Answer> preflight(const ArgumentReader&, App& app) {
  auto step = [](std::shared_ptr<SessionShared> shared) { return session::compute_preflight(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY(auto estimate, co_await std::move(pending));
  co_return write_preflight(estimate);
}

Task<Answer> start_reading(const ArgumentReader& read, App& app) {
  // Both arguments are read before any step runs, so a bad one begins no reading.
  CO_TRY(auto opts, read.start_options("opts"));
  CO_TRY(auto channel, read.channel("onProgress"));

  // The Session keeps the sink while the reading lasts; the page's channel ends when it lets go.
  session::ProgressSink sink = std::make_shared<const std::function<void(session::ReadProgress)>>(
      [channel = std::move(channel)](session::ReadProgress message) { channel->send(write_read_progress(message)); });
  // The password is moved out of `opts`, which is not used after this.
  session::StartOptions options{.contacts = opts.contacts, .password = std::move(opts.password)};
  // The lambda is not mutable, so its captures are const in the call and `options` and `sink` are
  // handed on without being moved from.
  auto step = [options = std::move(options), sink = std::move(sink)](std::shared_ptr<SessionShared> shared) {
    return session::begin_reading(std::move(shared), options, sink);
  };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY_VOID(co_await std::move(pending));
  // The answer carries no value; progress reaches the page through the channel instead.
  co_return "null";
}

Task<Answer> check_password(const ArgumentReader& read, App& app) {
  CO_TRY(auto password, read.text("password"));
  // It is mutable so that the captured password can be moved on rather than copied; after one call
  // the step holds no usable password.
  auto step = [password = std::move(password)](std::shared_ptr<SessionShared> shared) mutable {
    return session::retry_password(std::move(shared), std::move(password));
  };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY(auto opened, co_await std::move(pending));
  // A password that does not open is an answer, the JSON text false; a step that fails ends the
  // command with its error instead.
  co_return opened ? "true" : "false";
}

Task<Answer> stop_reading(const ArgumentReader&, App& app) {
  auto step = [](std::shared_ptr<SessionShared> shared) { return session::stop_current(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY_VOID(co_await std::move(pending));
  co_return "null";
}

}  // namespace tarnik::app::commands
