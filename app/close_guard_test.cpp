/*
 * Puts the Session's slot into a table of states by hand and checks the hold decision with the
 * guard off and on, so no device or real reading is needed. It asks first before setup, when there
 * is no Session, and last checks that a page load turns the guard off.
 */
#include "app/close_guard.hpp"

#include <array>
#include <functional>

#include <gtest/gtest.h>

#include "app/test_shell.hpp"
#include "tests/support/files.hpp"

namespace tarnik::app {
namespace {

using session::CopyState;

session::ReadCopy some_read_copy() {
  std::array<std::uint8_t, kept::CopyKey::kSize> key{};
  return session::ReadCopy{{}, {}, kept::CopyKey(key), std::nullopt};
}

// The hold decision over every state the Session's slot can be in, with the guard off and on.
TEST(CloseGuard, HoldsOnlyWhileTheGuardIsOnAndClosingWouldLoseWork) {
  test_support::TempDir dir;
  testing::TestShell shell;
  const AppContext context = build_app_context(embedded_page_files());
  const asio::ip::tcp::endpoint nobody(asio::ip::address_v4::loopback(), 9);
  // The temporary folders and the loopback address replace what setup would otherwise find on the
  // user's system.
  App app(shell, context, {dir.path / "data", dir.path / "Downloads", nobody});
  AppState& state = app.state();

  // Without a Session nothing is lost, whatever the page asked.
  state.close_guard = true;
  EXPECT_FALSE(should_ask_before_close(state));
  EXPECT_FALSE(hold_close(state));
  ASSERT_TRUE(app.setup());

  struct Case {
    const char* name;
    std::function<CopyState()> make;
    bool loses;
  };
  const Case cases[] = {
      {"idle", [] { return CopyState{CopyState::Idle{}}; }, false},
      {"reading", [] { return CopyState{CopyState::Reading{}}; }, true},
      {"checking the password", [] { return CopyState{CopyState::CheckingPassword{}}; }, true},
      {"read, waiting for its password", [] { return CopyState{CopyState::Read{some_read_copy()}}; }, true},
      {"opening the kept copy", [] { return CopyState{CopyState::OpeningKept{}}; }, false},
      {"an opened copy, not kept", [] { return CopyState{CopyState::Opened{session::OpenedCopy{.kept = false}}}; }, true},
      {"the kept copy opened", [] { return CopyState{CopyState::Opened{session::OpenedCopy{.kept = true}}}; }, false},
  };
  for (const auto& c : cases) {
    // The lock is a temporary that ends with this statement, so it is no longer held when the
    // Session is asked below.
    state.session->shared()->reading.lock()->state = c.make();
    EXPECT_EQ(should_ask_before_close(state), c.loses) << c.name;
    state.close_guard = false;
    EXPECT_FALSE(hold_close(state)) << c.name;
    state.close_guard = true;
    EXPECT_EQ(hold_close(state), c.loses) << c.name;
  }

  // A page load starts with the guard off.
  on_page_load_started(state);
  EXPECT_FALSE(state.close_guard);
  EXPECT_FALSE(hold_close(state));

  // Takes the hand-made state out of the slot before the Session is ended.
  state.session->shared()->reading.lock()->state = CopyState{CopyState::Idle{}};
  app.exit();
}

}  // namespace
}  // namespace tarnik::app
