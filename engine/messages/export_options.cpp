// The program's own look at an export's stop does nothing; it is weak so that a test build's
// definition takes its place. It sits in a file of its own, outside the unity build, so that no
// caller is compiled beside it.
#include "engine/messages/export_options.hpp"

namespace tarnik::messages {

[[gnu::weak]] void stop_look_reached(StopLook, const std::atomic<bool>*) {}

}  // namespace tarnik::messages
