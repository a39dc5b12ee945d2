// What the command bodies share: running a Session step from a command's task.
#pragma once

#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "engine/session/session.hpp"

namespace tarnik::app {

// Runs `step` through the Session's step runner and gives its value or its SessionError. Without a
// Session (the shell holds none) it answers as an ended one does.
template <class F>
auto run_session_step(App& app, F step) {
  using T = typename session::detail::StepValue<session::StepResultOf<F>>::type;
  if (!app.state().session) return session::detail::answer_now<T>(session::SessionError::session_ended());
  return session::run_step(*app.state().session, std::move(step));
}

}  // namespace tarnik::app
