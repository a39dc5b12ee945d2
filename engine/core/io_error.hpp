// IoError: the error of file and stream work. Either a fixed English sentence with a kind, or the
// system's own error passed on unchanged (its errno, kind and message). The
// text never carries a key, a password or a file's contents.
//
// A system error has one of two texts: system() gives the system's message alone ("No such file or
// directory"), as the kept copy reports it; os_error() adds " (os error N)" ("No such file or
// directory (os error 2)"), the form the device link and the backup reception show. Both take their
// kind from the same errno table (io_error.cpp).
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "engine/core/expected.hpp"

namespace tarnik::core {

class IoError {
 public:
  // In this order; kind_name() gives each its name as written here.
  enum class Kind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    InputOutputError,
    Other,
    Uncategorized,  // a system error whose errno has no kind of its own
  };

  static IoError not_found(std::string text) { return {Kind::NotFound, std::move(text), 0}; }
  static IoError already_exists(std::string text) { return {Kind::AlreadyExists, std::move(text), 0}; }
  static IoError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text), 0}; }
  static IoError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text), 0}; }
  static IoError unexpected_eof(std::string text) { return {Kind::UnexpectedEof, std::move(text), 0}; }
  static IoError other(std::string text) { return {Kind::Other, std::move(text), 0}; }
  static IoError of_kind(Kind kind, std::string text) { return {kind, std::move(text), 0}; }
  // The system's error for `error_number`, its kind from the errno table; the text is the system's
  // message.
  static IoError system(int error_number);
  // The same for an error code: a system one as above; any other (the platform layer's own) with
  // its message, of kind not found or already exists when it compares equal to those.
  static IoError system(const std::error_code& error);
  // The system's error for `error_number`, its text the system's message followed by " (os error N)".
  static IoError os_error(int error_number);
  // The random source failed: "no random numbers from the system: <the system's message>", of kind
  // Other, keeping the errno.
  static IoError no_random_numbers(int error_number);

  // The kind an errno value stands for; Uncategorized when none fits.
  static Kind kind_of_errno(int error_number);

  Kind kind() const { return kind_; }
  // The errno of a system error (and of no_random_numbers); 0 for the other sentences of this folder.
  int error_number() const { return error_number_; }
  const std::string& text() const { return text_; }

 private:
  IoError(Kind kind, std::string text, int error_number)
      : kind_(kind), text_(std::move(text)), error_number_(error_number) {}

  Kind kind_;
  std::string text_;
  int error_number_;
};

// "NotFound", "PermissionDenied", ...: the kind's name as the enumeration spells it.
std::string_view kind_name(IoError::Kind kind);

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
