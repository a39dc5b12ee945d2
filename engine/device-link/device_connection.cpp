/*
 * Lends out the connection's stream, giving an error instead of a null pointer.
 */
#include "engine/device-link/device_connection.hpp"

namespace tarnik::link {

Expected<core::async::ByteStream*, LinkError> DeviceConnection::stream() const {
  if (!stream_) return unexpected(LinkError::NoEstablishedConnection{});
  return stream_.get();
}

}  // namespace tarnik::link
