/*
 * Builds IoError values from errno numbers and error codes, and names their kinds. One errno
 * table, kind_of_errno(), sets the kind for both system() and os_error(), which differ only in
 * their text; an error code that holds an errno goes through the same table, and one of another
 * category is compared by meaning. no_random_numbers() keeps the errno but bypasses the table.
 * Nothing here reads the global errno, so a caller must save the number before another call
 * changes it.
 */
#include "engine/core/io_error.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace tarnik::core {

IoError::Kind IoError::kind_of_errno(int error_number) {
  // By name, never by number: the values differ between systems, and some names share a value.
  if (error_number == EAGAIN || error_number == EWOULDBLOCK) return Kind::WouldBlock;
  // On Linux these two names are one number, as are EAGAIN and EWOULDBLOCK. As case labels each
  // pair would be a duplicate and not compile, so both are tested ahead of the switch.
  if (error_number == ENOTSUP || error_number == EOPNOTSUPP) return Kind::Unsupported;
  switch (error_number) {
    case ENOENT: return Kind::NotFound;
    case EPERM:
    case EACCES: return Kind::PermissionDenied;
    case ECONNREFUSED: return Kind::ConnectionRefused;
    case ECONNRESET: return Kind::ConnectionReset;
    case EHOSTUNREACH: return Kind::HostUnreachable;
    case ENETUNREACH: return Kind::NetworkUnreachable;
    case ECONNABORTED: return Kind::ConnectionAborted;
    case ENOTCONN: return Kind::NotConnected;
    case EADDRINUSE: return Kind::AddrInUse;
    case EADDRNOTAVAIL: return Kind::AddrNotAvailable;
    case ENETDOWN: return Kind::NetworkDown;
    case EPIPE: return Kind::BrokenPipe;
    case EEXIST: return Kind::AlreadyExists;
    case ENOTDIR: return Kind::NotADirectory;
    case EISDIR: return Kind::IsADirectory;
    case ENOTEMPTY: return Kind::DirectoryNotEmpty;
    case EROFS: return Kind::ReadOnlyFilesystem;
    case ELOOP: return Kind::FilesystemLoop;
    case ESTALE: return Kind::StaleNetworkFileHandle;
    case EINVAL: return Kind::InvalidInput;
    case ETIMEDOUT: return Kind::TimedOut;
    case ENOSPC: return Kind::StorageFull;
    case ESPIPE: return Kind::NotSeekable;
    case EDQUOT: return Kind::QuotaExceeded;
    case EFBIG: return Kind::FileTooLarge;
    case EBUSY: return Kind::ResourceBusy;
    case ETXTBSY: return Kind::ExecutableFileBusy;
    case EDEADLK: return Kind::Deadlock;
    case EXDEV: return Kind::CrossesDevices;
    case EMLINK: return Kind::TooManyLinks;
    case ENAMETOOLONG: return Kind::InvalidFilename;
    case E2BIG: return Kind::ArgumentListTooLong;
    case EINTR: return Kind::Interrupted;
    case ENOSYS: return Kind::Unsupported;
    case ENOMEM: return Kind::OutOfMemory;
    case EINPROGRESS: return Kind::InProgress;
    case EMFILE:
    case ENFILE: return Kind::TooManyOpenFiles;
    case EIO: return Kind::InputOutputError;
    // Taken by any number not named above, such as ECHILD or 0. InvalidData, WriteZero,
    // UnexpectedEof and Other have no errno in this table, so those kinds come only from code that
    // names them.
    default: return Kind::Uncategorized;
  }
}

IoError IoError::system(int error_number) {
  return {kind_of_errno(error_number), std::system_category().message(error_number), error_number};
}

IoError IoError::os_error(int error_number) {
  // For EPIPE, 32 on Linux, the text is "Broken pipe (os error 32)"; the number is also stored by
  // itself, so it need not be read back out of the text.
  return {kind_of_errno(error_number),
          std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")",
          error_number};
}

IoError IoError::system(const std::error_code& error) {
  // On POSIX systems the values of both categories are errno numbers, so either can go to the
  // table.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return system(error.value());
  // Comparing with std::errc asks the categories whether the code is equivalent, so one with its
  // own numbering can still give NotFound or AlreadyExists. Its value is no errno, which is why 0
  // is stored as the number.
  Kind kind = error == std::errc::no_such_file_or_directory ? Kind::NotFound
              : error == std::errc::file_exists            ? Kind::AlreadyExists
                                                           : Kind::Other;
  return {kind, error.message(), 0};
}

// The kind does not follow the errno: EAGAIN gives Other here but WouldBlock from system().
IoError IoError::no_random_numbers(int error_number) {
  return {Kind::Other, "no random numbers from the system: " + std::system_category().message(error_number),
          error_number};
}

std::string_view kind_name(IoError::Kind kind) {
  using enum IoError::Kind;
  // There is no default case, so a compiler that checks switches over enumerations can point out a
  // kind added without a name. The views returned refer to string literals and stay valid for the
  // whole run.
  switch (kind) {
    case NotFound: return "NotFound";
    case PermissionDenied: return "PermissionDenied";
    case ConnectionRefused: return "ConnectionRefused";
    case ConnectionReset: return "ConnectionReset";
    case HostUnreachable: return "HostUnreachable";
    case NetworkUnreachable: return "NetworkUnreachable";
    case ConnectionAborted: return "ConnectionAborted";
    case NotConnected: return "NotConnected";
    case AddrInUse: return "AddrInUse";
    case AddrNotAvailable: return "AddrNotAvailable";
    case NetworkDown: return "NetworkDown";
    case BrokenPipe: return "BrokenPipe";
    case AlreadyExists: return "AlreadyExists";
    case WouldBlock: return "WouldBlock";
    case NotADirectory: return "NotADirectory";
    case IsADirectory: return "IsADirectory";
    case DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case FilesystemLoop: return "FilesystemLoop";
    case StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case InvalidInput: return "InvalidInput";
    case InvalidData: return "InvalidData";
    case TimedOut: return "TimedOut";
    case WriteZero: return "WriteZero";
    case StorageFull: return "StorageFull";
    case NotSeekable: return "NotSeekable";
    case QuotaExceeded: return "QuotaExceeded";
    case FileTooLarge: return "FileTooLarge";
    case ResourceBusy: return "ResourceBusy";
    case ExecutableFileBusy: return "ExecutableFileBusy";
    case Deadlock: return "Deadlock";
    case CrossesDevices: return "CrossesDevices";
    case TooManyLinks: return "TooManyLinks";
    case InvalidFilename: return "InvalidFilename";
    case ArgumentListTooLong: return "ArgumentListTooLong";
    case Interrupted: return "Interrupted";
    case Unsupported: return "Unsupported";
    case UnexpectedEof: return "UnexpectedEof";
    case OutOfMemory: return "OutOfMemory";
    case InProgress: return "InProgress";
    case TooManyOpenFiles: return "TooManyOpenFiles";
    case InputOutputError: return "InputOutputError";
    case Other: return "Other";
    case Uncategorized: return "Uncategorized";
  }
  // Reached only by a value cast to Kind that matches no enumerator; without it such a call would
  // run off the end of the function.
  return "Uncategorized";
}

}  // namespace tarnik::core
