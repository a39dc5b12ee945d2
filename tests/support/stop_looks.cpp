/*
 * Raises a stop flag when a chosen look is reached, then counts the looks that still follow. The
 * constructor arms one object through g_armed, stop_look_reached passes each look to it, and the
 * destructor disarms it.
 */
#include "tests/support/stop_looks.hpp"

#include <stdexcept>

namespace tarnik::test_support {

namespace {

std::atomic<StopAtLook*> g_armed{nullptr};

}  // namespace

void look_reached(StopAtLook& armed, messages::StopLook look) {
  if (armed.raised_.load()) {
    // The old count is 0 for one caller only, so later looks never replace the first.
    if (armed.looks_after_++ == 0) armed.first_after_.store(static_cast<int>(look));
    return;
  }
  if (look == armed.look_ && !armed.raised_.exchange(true)) armed.stop_->store(true);
}

StopAtLook::StopAtLook(messages::StopLook look, std::shared_ptr<std::atomic<bool>> stop)
    : look_(look), stop_(std::move(stop)) {
  StopAtLook* none = nullptr;
  // When this throws, the destructor does not run, so the object armed earlier stays armed.
  if (!g_armed.compare_exchange_strong(none, this)) throw std::logic_error("a stop is already armed at a look");
}

StopAtLook::~StopAtLook() { g_armed.store(nullptr); }

std::optional<messages::StopLook> StopAtLook::first_look_after() const {
  const int look = first_after_.load();
  if (look < 0) return std::nullopt;
  return static_cast<messages::StopLook>(look);
}

}  // namespace tarnik::test_support

namespace tarnik::messages {

void stop_look_reached(StopLook look, const std::atomic<bool>*) {
  if (test_support::StopAtLook* armed = test_support::g_armed.load()) test_support::look_reached(*armed, look);
}

}  // namespace tarnik::messages
