#include "engine/core/async/task.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace tarnik::core::async::detail {

void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace tarnik::core::async::detail
