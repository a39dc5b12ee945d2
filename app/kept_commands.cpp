// kept_copy, keep_copy, unkeep_copy, open_kept_copy and remove_kept_copy.
#include "app/command_steps.hpp"
#include "app/dispatcher.hpp"
#include "app/page_json.hpp"

namespace tarnik::app::commands {

using core::async::Task;

Task<Answer> kept_copy(const ArgumentReader&, App&) { co_return unexpected(std::string(kNotBuiltYet)); }

Task<Answer> keep_copy(const ArgumentReader& read, App&) {
  auto request = read.keep_request("request");
  if (!request) co_return unexpected(std::move(request).error());
  co_return unexpected(std::string(kNotBuiltYet));
}

Task<Answer> unkeep_copy(const ArgumentReader&, App&) { co_return unexpected(std::string(kNotBuiltYet)); }

Task<Answer> open_kept_copy(const ArgumentReader& read, App&) {
  auto password = read.text("password");
  if (!password) co_return unexpected(std::move(password).error());
  co_return unexpected(std::string(kNotBuiltYet));
}

Task<Answer> remove_kept_copy(const ArgumentReader&, App&) { co_return unexpected(std::string(kNotBuiltYet)); }

}  // namespace tarnik::app::commands
