// SessionError: the one error of every Session step. Its text is the sentence a failed command
// sends to the page.
#pragma once

#include <string>

namespace tarnik::session {

class SessionError {
 public:
  enum class Kind {
    NoIphone,             // "no iPhone is connected"
    NotReady,             // "the messages are not ready"
    Busy,                 // "something else is running"
    UnknownConversation,  // "that conversation is not in the list"
    NoSpace,              // "not enough free space"
    SessionEnded,         // "the session has ended": the step runner has no runtime to run it on
    StepFailed,           // "a step of the session failed": the step threw or its task was dropped
    Other,                // the text it carries, unchanged
  };

  static SessionError no_iphone() { return SessionError(Kind::NoIphone, {}); }
  static SessionError not_ready() { return SessionError(Kind::NotReady, {}); }
  static SessionError busy() { return SessionError(Kind::Busy, {}); }
  static SessionError unknown_conversation() { return SessionError(Kind::UnknownConversation, {}); }
  static SessionError no_space() { return SessionError(Kind::NoSpace, {}); }
  static SessionError session_ended() { return SessionError(Kind::SessionEnded, {}); }
  static SessionError step_failed() { return SessionError(Kind::StepFailed, {}); }
  static SessionError other(std::string text) { return SessionError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string text() const;

  bool operator==(const SessionError&) const = default;

 private:
  SessionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace tarnik::session
