// kept_copy, keep_copy, unkeep_copy, open_kept_copy and remove_kept_copy. A password read here goes
// to its step, which wipes it; the command keeps no copy.
#include "app/command_steps.hpp"
#include "app/page_json.hpp"
#include "engine/session/keeping.hpp"
#include "engine/session/kept_copies.hpp"

namespace tarnik::app::commands {

using core::async::Task;
using session::SessionShared;

namespace {

// Both words are valid JSON as they stand, so they need no quoting.
std::string_view boolean_json(bool value) { return value ? "true" : "false"; }

}  // namespace

// Only this command answers with an object built from its result. An error from the step leaves
// through CO_TRY before anything is written.
Task<Answer> kept_copy(const ArgumentReader&, App& app) {
  auto step = [](std::shared_ptr<SessionShared> shared) { return session::kept_copy_status(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY(auto status, co_await std::move(pending));
  co_return write_kept_copy(status);
}

Task<Answer> keep_copy(const ArgumentReader& read, App& app) {
  CO_TRY(auto request, read.keep_request("request"));
  // The lambda is mutable so that it can move its captured password onward; a const capture could
  // only be copied. After one run the password has been moved out, so the step serves a single
  // call.
  auto step = [password = std::move(request.password),
               same = request.same_password](std::shared_ptr<SessionShared> shared) mutable {
    return session::keep_open_copy(std::move(shared), std::move(password), same);
  };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY_VOID(co_await std::move(pending));
  // Success carries no value, so the page gets null and learns of a failure only through the
  // error.
  co_return "null";
}

Task<Answer> unkeep_copy(const ArgumentReader&, App& app) {
  auto step = [](std::shared_ptr<SessionShared> shared) { return session::unkeep_open_copy(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY_VOID(co_await std::move(pending));
  co_return "null";
}

Task<Answer> open_kept_copy(const ArgumentReader& read, App& app) {
  CO_TRY(auto password, read.text("password"));
  // The password moves from the argument into the step and from there into open_kept, as in
  // keep_copy.
  auto step = [password = std::move(password)](std::shared_ptr<SessionShared> shared) mutable {
    return session::open_kept(std::move(shared), std::move(password));
  };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY(auto opened, co_await std::move(pending));
  // A false result is still a successful answer, separate from an error, which has already
  // returned above.
  co_return std::string(boolean_json(opened));
}

// The answer passes on the boolean that remove_kept gives, so false reaches the page as a value
// and not as a failure.
Task<Answer> remove_kept_copy(const ArgumentReader&, App& app) {
  auto step = [](std::shared_ptr<SessionShared> shared) { return session::remove_kept(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  CO_TRY(auto removed, co_await std::move(pending));
  co_return std::string(boolean_json(removed));
}

}  // namespace tarnik::app::commands
