// device_status and watch_device: the phone's state now, and every later change on a channel.
// Neither passes an engine failure on to the page.
#include "app/command_steps.hpp"
#include "app/page_json.hpp"
#include "app/shell.hpp"
#include "engine/core/async/channel.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/session/device_status.hpp"

namespace tarnik::app::commands {

using core::async::Task;
using session::SessionShared;

namespace {

// Hands each state the watch task publishes to the page's channel, until the subscriber is let go
// (a reloaded page's leftover sweep, or the exit). A send that fails is ignored.
Task<void> forward_states(core::async::Receiver<device::DeviceState> states, std::shared_ptr<Channel> channel) {
  while (auto state = co_await states.receive()) channel->send(write_device_state(*state));
}

}  // namespace

Task<Answer> device_status(const ArgumentReader&, App& app) {
  auto step = [](std::shared_ptr<SessionShared> shared) { return session::device_snapshot(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  auto state = co_await std::move(pending);
  // The step runner's failures stand for the first state.
  co_return write_device_state(state ? *state : device::DeviceState{});
}

Task<Answer> watch_device(const ArgumentReader& read, App& app) {
  CO_TRY(auto channel, read.channel("onChange"));
  auto [subscriber, states] = core::async::unbounded_channel<device::DeviceState>();
  auto step = [subscriber = std::move(subscriber)](std::shared_ptr<SessionShared> shared) {
    return session::subscribe_device(std::move(shared), subscriber);
  };
  auto pending = run_session_step(app, std::move(step));
  auto subscribed = co_await std::move(pending);
  // Not subscribed: the subscriber has gone with the step, and nothing is ever sent.
  if (subscribed) core::async::spawn(app.shell().task_executor(), forward_states(std::move(states), std::move(channel)));
  co_return "null";
}

}  // namespace tarnik::app::commands
