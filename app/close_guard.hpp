// Holding a close or quit that would lose work.
//
// A close (the window's close button) or a quit (a stop signal, the Linux stand-in for the
// application's own quit) is held only while the page has asked for closes to be asked first (the
// close guard) and the Session says closing now would lose something; otherwise it goes ahead. Both
// are read afresh at every request, so a page that is broken or gone never traps the user.
#pragma once

#include "app/app.hpp"

namespace tarnik::app {

// The page event a held close sends, dispatched on the page's window.
inline constexpr char kCloseRequestedEvent[] = "tarnik-close-requested";
inline constexpr char kCloseRequestScript[] =
    "window.dispatchEvent(new CustomEvent('tarnik-close-requested'))";

// Closing now would lose something: a reading under way, a password being checked, a read copy
// waiting for its password, or an opened copy that is not kept. False without a Session.
bool should_ask_before_close(AppState& state);

// The decision every hold point shares: the close guard on and something to lose.
bool hold_close(AppState& state);

// A page load has started: the new page starts with the guard off until it says otherwise.
void on_page_load_started(AppState& state);

}  // namespace tarnik::app
