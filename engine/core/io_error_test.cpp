/*
 * Checks how IoError turns errno numbers into kinds, names and texts. One table drives both
 * system() and os_error(), so the two cannot drift apart in kind; the other tests cover sentences
 * made without an errno and the exact text of both system forms. Expected messages come from
 * strerror() rather than literals, so they follow the wording of the C library in use.
 */
#include "engine/core/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnik::core {
namespace {

using Kind = IoError::Kind;

TEST(IoError, ErrnoValuesTakeTheirKindsByName) {
  struct Case {
    int error_number;
    Kind kind;
    const char* name;
  };
  // Each name is spelled out beside its kind, so a wrong string in kind_name() shows up as well as
  // a wrong entry in the errno table. EAGAIN and EWOULDBLOCK each have a row for systems where
  // they differ. ECHILD and ECANCELED stand for errnos without a kind of their own.
  const Case cases[] = {
      {ENOENT, Kind::NotFound, "NotFound"},
      {EPERM, Kind::PermissionDenied, "PermissionDenied"},
      {EACCES, Kind::PermissionDenied, "PermissionDenied"},
      {ECONNREFUSED, Kind::ConnectionRefused, "ConnectionRefused"},
      {ECONNRESET, Kind::ConnectionReset, "ConnectionReset"},
      {EHOSTUNREACH, Kind::HostUnreachable, "HostUnreachable"},
      {ENETUNREACH, Kind::NetworkUnreachable, "NetworkUnreachable"},
      {ECONNABORTED, Kind::ConnectionAborted, "ConnectionAborted"},
      {ENOTCONN, Kind::NotConnected, "NotConnected"},
      {EADDRINUSE, Kind::AddrInUse, "AddrInUse"},
      {EADDRNOTAVAIL, Kind::AddrNotAvailable, "AddrNotAvailable"},
      {ENETDOWN, Kind::NetworkDown, "NetworkDown"},
      {EPIPE, Kind::BrokenPipe, "BrokenPipe"},
      {EEXIST, Kind::AlreadyExists, "AlreadyExists"},
      {EAGAIN, Kind::WouldBlock, "WouldBlock"},
      {EWOULDBLOCK, Kind::WouldBlock, "WouldBlock"},
      {ENOTDIR, Kind::NotADirectory, "NotADirectory"},
      {EISDIR, Kind::IsADirectory, "IsADirectory"},
      {ENOTEMPTY, Kind::DirectoryNotEmpty, "DirectoryNotEmpty"},
      {EROFS, Kind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
      {ELOOP, Kind::FilesystemLoop, "FilesystemLoop"},
      {ESTALE, Kind::StaleNetworkFileHandle, "StaleNetworkFileHandle"},
      {EINVAL, Kind::InvalidInput, "InvalidInput"},
      {ETIMEDOUT, Kind::TimedOut, "TimedOut"},
      {ENOSPC, Kind::StorageFull, "StorageFull"},
      {ESPIPE, Kind::NotSeekable, "NotSeekable"},
      {EDQUOT, Kind::QuotaExceeded, "QuotaExceeded"},
      {EFBIG, Kind::FileTooLarge, "FileTooLarge"},
      {EBUSY, Kind::ResourceBusy, "ResourceBusy"},
      {ETXTBSY, Kind::ExecutableFileBusy, "ExecutableFileBusy"},
      {EDEADLK, Kind::Deadlock, "Deadlock"},
      {EXDEV, Kind::CrossesDevices, "CrossesDevices"},
      {EMLINK, Kind::TooManyLinks, "TooManyLinks"},
      {ENAMETOOLONG, Kind::InvalidFilename, "InvalidFilename"},
      {E2BIG, Kind::ArgumentListTooLong, "ArgumentListTooLong"},
      {EINTR, Kind::Interrupted, "Interrupted"},
      {ENOSYS, Kind::Unsupported, "Unsupported"},
      {EOPNOTSUPP, Kind::Unsupported, "Unsupported"},
      {ENOMEM, Kind::OutOfMemory, "OutOfMemory"},
      {EINPROGRESS, Kind::InProgress, "InProgress"},
      {EMFILE, Kind::TooManyOpenFiles, "TooManyOpenFiles"},
      {ENFILE, Kind::TooManyOpenFiles, "TooManyOpenFiles"},
      {EIO, Kind::InputOutputError, "InputOutputError"},
      {ECHILD, Kind::Uncategorized, "Uncategorized"},
      {ECANCELED, Kind::Uncategorized, "Uncategorized"},
  };
  for (const auto& c : cases) {
    // The expectations sit on the same lines for each row, so the trace is what says which errno
    // failed.
    SCOPED_TRACE(std::strerror(c.error_number));
    IoError error = IoError::os_error(c.error_number);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(kind_name(error.kind()), c.name);
    EXPECT_EQ(error.error_number(), c.error_number);
    EXPECT_EQ(IoError::system(c.error_number).kind(), c.kind);
  }
}

TEST(IoError, KindsOfOurOwnSentences) {
  EXPECT_EQ(kind_name(IoError::unexpected_eof("x").kind()), "UnexpectedEof");
  EXPECT_EQ(kind_name(IoError::invalid_data("x").kind()), "InvalidData");
  EXPECT_EQ(kind_name(IoError::other("x").kind()), "Other");
  // A sentence made without an errno carries 0 as its number.
  EXPECT_EQ(IoError::other("x").error_number(), 0);
}

TEST(IoError, SystemTextWithAndWithoutTheErrorNumber) {
  // 4095 is no errno on Linux: it checks that an unknown number still gets the system's text and
  // the suffix, with glibc "Unknown error 4095 (os error 4095)".
  for (int error_number : {ENOENT, EPIPE, ENOSPC, 4095}) {
    // Copied into a string at once, since strerror() may reuse its buffer on a later call and the
    // calls below may make one.
    std::string message = std::strerror(error_number);
    EXPECT_EQ(IoError::system(error_number).text(), message);
    EXPECT_EQ(IoError::os_error(error_number).text(),
              message + " (os error " + std::to_string(error_number) + ")");
  }
}

}  // namespace
}  // namespace tarnik::core
