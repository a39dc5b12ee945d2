// A frame of the phone's services, lockdown and DeviceLink alike, in both directions:
//   offset 0   4 bytes   n, the length of the body (unsigned, big-endian)
//   offset 4   n bytes   the body: one property list
// Each service has its own limit on n. A frame over the limit is refused before anything of its
// body is read, and the body's buffer grows as its bytes arrive (core/async/stream.hpp's
// read_body), so a length the phone claims never makes the host allocate on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/async/stream.hpp"
#include "engine/core/expected.hpp"
#include "engine/device-link/link_error.hpp"

namespace tarnik::link {

// The body of the next frame. Socket when the stream fails or ends inside the frame;
// UnexpectedResponse "{what} claimed {n} bytes, more than the {limit} allowed" for a length over
// `limit`, the stream then left just past the length.
core::async::Task<Expected<std::vector<std::uint8_t>, LinkError>> read_frame(core::async::ByteStream& stream,
                                                                            std::uint32_t limit,
                                                                            std::size_t first_step,
                                                                            std::string_view what);

// Writes `body` as one frame and flushes. IntegerOverflow for a body of 4 GiB or more (nothing is
// written); Socket when the stream fails.
core::async::Task<Expected<void, LinkError>> write_frame(core::async::ByteStream& stream,
                                                         std::span<const std::uint8_t> body);

}  // namespace tarnik::link
