// The keep-awake guard: the platform's keep-awake program, run as a child in a group of its own for
// as long as the guard holds it.
#include "engine/device/reading/env_hooks.hpp"

namespace tarnik::device {

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    (void)end();
    child_ = other.child_;
    other.child_ = -1;
  }
  return *this;
}

KeepAwake::Ending KeepAwake::end() {
  if (child_ <= 0) return Ending::NothingHeld;
  const core::platform::ProcessId child = child_;
  child_ = -1;
  return core::platform::end_process_group(child) == core::platform::GroupEnding::already_exited ? Ending::AlreadyExited
                                                                                                  : Ending::Killed;
}

KeepAwake start_keep_awake(const std::vector<std::string>& argv) {
  auto child = core::platform::spawn_detached_group(argv);
  return child ? KeepAwake(*child) : KeepAwake();
}

KeepAwake keep_awake() { return start_keep_awake(core::platform::keep_awake_command()); }

}  // namespace tarnik::device
