// CommandError: the one error of the commands. Its text() is the one sentence a rejected call gives
// the page, whatever the room it came from: an argument that cannot be read, a Session step's
// failure, the system's text when an address or a folder cannot be opened, the folder picker's, or
// a sentence of the command's own.
#pragma once

#include <string>
#include <utility>

#include "engine/core/io_error.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::app {

class CommandError {
 public:
  enum class Kind {
    Argument,  // "argument `<key>` of command `<command>` cannot be read: <reason>"
    Field,     // a field of a record argument cannot be read: the reason alone, until the
               // argument's sentence takes it in
    Json,      // a text that is not JSON: the reader's message
    Session,   // a Session step failed: its SessionError's text
    Io,        // the system failed (an address or a folder not opened, work not run): its text
    Picker,    // the folder picker failed: its text
    Refused,   // the command's own sentence
  };

  // A Session step's failure or the platform layer's, passed on with its text.
  CommandError(const session::SessionError& error) : CommandError(Kind::Session, error.text()) {}
  CommandError(const core::IoError& error) : CommandError(Kind::Io, error.text()) {}

  static CommandError argument(std::string sentence) { return {Kind::Argument, std::move(sentence)}; }
  static CommandError field(std::string reason) { return {Kind::Field, std::move(reason)}; }
  static CommandError json(std::string message) { return {Kind::Json, std::move(message)}; }
  static CommandError picker(std::string text) { return {Kind::Picker, std::move(text)}; }
  static CommandError refused(std::string sentence) { return {Kind::Refused, std::move(sentence)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  CommandError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace tarnik::app
