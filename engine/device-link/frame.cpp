#include "engine/device-link/frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/core/bytes.hpp"

namespace tarnik::link {

core::async::Task<Expected<std::vector<std::uint8_t>, LinkError>> read_frame(core::async::ByteStream& stream,
                                                                            std::uint32_t limit,
                                                                            std::size_t first_step,
                                                                            std::string_view what) {
  auto read = co_await core::async::read_length_prefixed(stream, limit, first_step);
  if (!read) co_return unexpected(LinkError::socket(std::move(read).error()));
  if (!read->body)
    co_return unexpected(LinkError::unexpected_response(
        fmt::format("{} claimed {} bytes, more than the {} allowed", what, read->length, limit)));
  co_return std::move(*read->body);
}

core::async::Task<Expected<void, LinkError>> write_frame(core::async::ByteStream& stream,
                                                         std::span<const std::uint8_t> body) {
  if (body.size() > UINT32_MAX) co_return unexpected(LinkError::IntegerOverflow{});
  // The length goes right before the body, so the frame is one write.
  std::vector<std::uint8_t> frame(4 + body.size());
  core::write_be(frame.data(), static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  auto written = co_await core::async::write_all(stream, frame);
  if (!written) co_return unexpected(LinkError::socket(std::move(written).error()));
  auto flushed = co_await stream.flush();
  if (!flushed) co_return unexpected(LinkError::socket(std::move(flushed).error()));
  co_return Expected<void, LinkError>();
}

}  // namespace tarnik::link
