/*
 * Counts the copies under way and holds their stop switch. begin_copy tests the switch and raises
 * the count under the lock that stop_copies also takes, so after a stop the count can only fall
 * and a wait that sees 0 can rely on it.
 */
#include "engine/session/copies.hpp"

#include <thread>

namespace tarnik::session {

namespace {

// How often a wait for the copies under way looks again.
constexpr auto kCopiesLookPause = std::chrono::milliseconds(10);

}  // namespace

bool begin_copy(SessionShared& shared) {
  auto copying = shared.copying.lock();
  if (shared.copies_stop.load()) return false;
  ++*copying;
  return true;
}

void end_copy(SessionShared& shared) {
  auto copying = shared.copying.lock();
  // An end without a begin leaves the count at 0.
  if (*copying > 0) --*copying;
}

void stop_copies(SessionShared& shared) {
  auto copying = shared.copying.lock();
  shared.copies_stop.store(true);
}

bool copies_stopped(SessionShared& shared) { return shared.copies_stop.load(); }

Task<bool> copies_ended(std::shared_ptr<SessionShared> shared, core::async::Duration limit) {
  const auto deadline = core::async::deadline_after(limit);
  // The count is read before the clock, so a limit of 0 still gives true when nothing is under
  // way.
  while (*shared->copying.lock() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await core::async::sleep_for(kCopiesLookPause);
  }
  co_return true;
}

bool wait_for_copies(SessionShared& shared, core::async::Duration limit) {
  const auto deadline = core::async::deadline_after(limit);
  while (*shared.copying.lock() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kCopiesLookPause);
  }
  return true;
}

}  // namespace tarnik::session
