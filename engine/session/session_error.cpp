/*
 * Turns an error's kind into the fixed sentence for it, or into the text carried by an `Other`.
 */
#include "engine/session/session_error.hpp"

namespace tarnik::session {

std::string SessionError::text() const {
  switch (kind_) {
    case Kind::NoIphone: return "no iPhone is connected";
    case Kind::NotReady: return "the messages are not ready";
    case Kind::Busy: return "something else is running";
    case Kind::UnknownConversation: return "that conversation is not in the list";
    case Kind::NoSpace: return "not enough free space";
    case Kind::SessionEnded: return "the session has ended";
    case Kind::StepFailed: return "a step of the session failed";
    case Kind::Other: return text_;
  }
  // Every enumerator returns above; this covers a `kind_` outside them, so the function cannot run
  // off its end.
  return text_;
}

}  // namespace tarnik::session
