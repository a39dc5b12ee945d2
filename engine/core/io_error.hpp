// IoError: the error of file and stream work. Either a fixed English sentence with a kind, or the
// system's own error passed on unchanged (its errno, kind and message). The
// text never carries a key, a password or a file's contents.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include "engine/core/expected.hpp"

namespace tarnik::core {

class IoError {
 public:
  enum class Kind { NotFound, AlreadyExists, InvalidInput, InvalidData, UnexpectedEof, Other };

  static IoError not_found(std::string text) { return {Kind::NotFound, std::move(text), 0}; }
  static IoError already_exists(std::string text) { return {Kind::AlreadyExists, std::move(text), 0}; }
  static IoError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text), 0}; }
  static IoError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text), 0}; }
  static IoError unexpected_eof(std::string text) { return {Kind::UnexpectedEof, std::move(text), 0}; }
  static IoError other(std::string text) { return {Kind::Other, std::move(text), 0}; }
  // The system's error for `error_number`: not found for ENOENT, already exists for EEXIST, other
  // otherwise; the text is the system's message.
  static IoError system(int error_number);
  // The same for an error code: a system one as above; any other (the platform layer's own) with
  // its message, of kind not found or already exists when it compares equal to those.
  static IoError system(const std::error_code& error);
  // The random source failed: "no random numbers from the system: <the system's message>".
  static IoError no_random_numbers(int error_number);

  Kind kind() const { return kind_; }
  // The errno of a system error; 0 for the sentences of this folder.
  int error_number() const { return error_number_; }
  const std::string& text() const { return text_; }

 private:
  IoError(Kind kind, std::string text, int error_number)
      : kind_(kind), text_(std::move(text)), error_number_(error_number) {}

  Kind kind_;
  std::string text_;
  int error_number_;
};

// A result of the platform layer with its error code as an IoError (IoError::system).
template <class T>
Expected<T, IoError> io_result(Expected<T, std::error_code> result) {
  if (!result) return unexpected(IoError::system(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace tarnik::core
