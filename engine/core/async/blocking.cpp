/*
 * Builds the error that run_blocking returns when no result arrives.
 */
#include "engine/core/async/blocking.hpp"

namespace tarnik::core::async {

IoError background_task_failed() { return IoError::other("background task failed"); }

}  // namespace tarnik::core::async
