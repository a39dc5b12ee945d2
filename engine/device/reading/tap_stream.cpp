#include "engine/device/reading/tap_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "engine/core/bytes.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::device {
namespace {

using core::checked_add;
using core::checked_mul;
using core::read_be;
using core::read_be_sized;

constexpr std::uint8_t kDataRecord = 12;
constexpr std::uint8_t kEndRecord = 0;
constexpr char kUploadFiles[] = "DLMessageUploadFiles";

// A binary property list's trailer, its last 32 bytes: 6 unused, sort version, offset size,
// reference size, object count (8), top object (8), offset-table start (8).
struct Trailer {
  unsigned offset_size = 0;
  unsigned ref_size = 0;
  std::uint64_t objects = 0;
  std::uint64_t top = 0;
  std::uint64_t table = 0;
};

// The offset of object `index` as the offset table gives it, inside the frame.
std::optional<std::uint64_t> object_offset(std::span<const std::uint8_t> frame, const Trailer& t, std::uint64_t index) {
  if (index >= t.objects) return std::nullopt;
  auto entry = checked_mul(index, t.offset_size);
  auto at = entry ? checked_add(t.table, *entry) : std::nullopt;
  if (!at) return std::nullopt;
  auto offset = read_be_sized(frame, *at, t.offset_size);
  if (!offset || *offset >= frame.size()) return std::nullopt;
  return offset;
}

// The count of an object: its marker's low nibble, or (15) the integer object of 1, 2, 4 or 8 bytes
// after the marker; `pos` moves past it.
std::optional<std::uint64_t> object_count(std::span<const std::uint8_t> frame, std::uint8_t marker, std::uint64_t& pos) {
  std::uint64_t count = marker & 0x0F;
  if (count != 0x0F) return count;
  auto int_marker = read_be<std::uint8_t>(frame, pos);
  if (!int_marker || (*int_marker & 0xF0) != 0x10 || (*int_marker & 0x0F) > 3) return std::nullopt;
  unsigned width = 1u << (*int_marker & 0x0F);
  auto value = read_be_sized(frame, pos + 1, width);
  if (!value) return std::nullopt;
  pos += 1 + width;
  return value;
}

// The name of a frame by a full parse: element 0 of the top-level array when it is a string.
std::optional<std::string> parsed_message_name(std::span<const std::uint8_t> frame) {
  auto value = core::plist::read(frame);
  if (!value) return std::nullopt;
  const auto* array = value->array();
  if (array == nullptr || array->empty() || array->front().string() == nullptr) return std::nullopt;
  return *array->front().string();
}

}  // namespace

std::optional<std::string> fast_message_name(std::span<const std::uint8_t> frame) {
  const std::size_t size = frame.size();
  if (size < 40 || std::memcmp(frame.data(), "bplist00", 8) != 0) return std::nullopt;
  Trailer t{frame[size - 26], frame[size - 25], *read_be<std::uint64_t>(frame, size - 24),
            *read_be<std::uint64_t>(frame, size - 16), *read_be<std::uint64_t>(frame, size - 8)};
  if (t.offset_size < 1 || t.offset_size > 8 || t.ref_size < 1 || t.ref_size > 8) return std::nullopt;

  auto top = object_offset(frame, t, t.top);
  if (!top || (frame[*top] & 0xF0) != 0xA0) return std::nullopt;
  std::uint64_t pos = *top + 1;
  auto elements = object_count(frame, frame[*top], pos);
  if (!elements || *elements == 0) return std::nullopt;
  auto first_ref = read_be_sized(frame, pos, t.ref_size);
  if (!first_ref) return std::nullopt;

  auto first = object_offset(frame, t, *first_ref);
  if (!first) return std::nullopt;
  std::uint8_t marker = frame[*first];
  pos = *first + 1;
  auto length = object_count(frame, marker, pos);
  if (!length) return std::nullopt;
  if ((marker & 0xF0) == 0x50) {
    auto bytes = core::slice(frame, pos, *length);
    if (!bytes) return std::nullopt;
    return core::utf8_lossy({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  }
  if ((marker & 0xF0) == 0x60) {
    auto byte_length = checked_mul(*length, 2);
    auto bytes = byte_length ? core::slice(frame, pos, *byte_length) : std::nullopt;
    if (!bytes) return std::nullopt;
    std::u16string units(*length, u'\0');
    for (std::uint64_t i = 0; i < *length; ++i) units[i] = *read_be<std::uint16_t>(*bytes, 2 * i);
    return core::utf16_to_utf8(units);
  }
  return std::nullopt;
}

void TapState::feed(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!lost_step_) parse(bytes);
}

void TapState::lose_step(std::string text) {
  std::lock_guard lock(mutex_);
  lose_step_locked(std::move(text));
}

std::optional<TapEvent> TapState::take_event() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  TapEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::vector<TapEvent> TapState::queued_events() {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

TapSummary TapState::summary() {
  std::lock_guard lock(mutex_);
  return TapSummary{counts_, !lost_step_.has_value(), lost_step_};
}

void TapState::lose_step_locked(std::string text) {
  lost_step_ = std::move(text);
  stage_ = Stage::Stopped;
  events_.clear();
  current_name_.reset();
  std::vector<std::uint8_t>().swap(collected_);
}

void TapState::parse(std::span<const std::uint8_t> bytes) {
  while (stage_ != Stage::Stopped) {
    if (expected_ == 0) {
      complete_piece();
      continue;
    }
    if (bytes.empty()) break;
    std::size_t n = std::min<std::uint64_t>(expected_, bytes.size());
    if (collecting_) {
      // A frame body grows as its bytes arrive, never beyond its length.
      if (collected_.capacity() - collected_.size() < n)
        collected_.reserve(std::max(collected_.size() + n,
                                    std::min<std::size_t>(collected_.size() + expected_, 2 * collected_.capacity())));
      collected_.insert(collected_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    }
    expected_ -= n;
    bytes = bytes.subspan(n);
  }
}

void TapState::expect(Stage stage, Step step, std::uint64_t count) {
  stage_ = stage;
  step_ = step;
  expected_ = count;
  // Names, lengths, codes and frame bodies are collected; a device name, file data and error texts
  // are skipped by count.
  collecting_ = !(stage == Stage::Uploads && (step == Step::U1 || step == Step::U6 || step == Step::U9));
  if (collected_.capacity() > kTapFrameReserve) std::vector<std::uint8_t>().swap(collected_);
  else collected_.clear();
}

std::uint32_t TapState::collected_u32() const { return *read_be<std::uint32_t>(collected_, 0); }

void TapState::queue(TapEventKind kind, std::uint8_t code) {
  events_.push_back(TapEvent{std::exchange(current_name_, std::nullopt), kind, code});
}

void TapState::complete_piece() {
  if (stage_ == Stage::FrameLength) {
    std::uint32_t length = collected_u32();
    if (length > kMaxTapFrame) return lose_step_locked(fmt::format("a message claimed {} bytes", length));
    expect(Stage::FrameBody, Step::U0, length);
    collected_.reserve(std::min<std::size_t>(length, kTapFrameReserve));
    return;
  }
  if (stage_ == Stage::FrameBody) return frame_complete();

  switch (step_) {
    case Step::U0:
    case Step::U2: {
      std::uint32_t length = collected_u32();
      if (length == 0) return expect(Stage::FrameLength, Step::U0, 4);
      if (length > kMaxTapName)
        return lose_step_locked(step_ == Step::U0 ? fmt::format("a device name of {} bytes", length)
                                                  : fmt::format("a file name of {} bytes", length));
      return expect(Stage::Uploads, step_ == Step::U0 ? Step::U1 : Step::U3, length);
    }
    case Step::U1:
      return expect(Stage::Uploads, Step::U2, 4);
    case Step::U3:
      current_name_ = core::utf8_lossy({reinterpret_cast<const char*>(collected_.data()), collected_.size()});
      return expect(Stage::Uploads, Step::U4, 4);
    case Step::U4:
      record_length_ = collected_u32();
      if (record_length_ == 0) {
        current_name_.reset();
        return expect(Stage::Uploads, Step::U0, 4);
      }
      return expect(Stage::Uploads, Step::U5, 1);
    case Step::U5:
    case Step::U8:
      return record_rule(record_length_, collected_[0]);
    case Step::U6:
      return expect(Stage::Uploads, Step::U7, 4);
    case Step::U7:
      record_length_ = collected_u32();
      if (record_length_ == 0) {
        queue(TapEventKind::Cut, 0);
        return expect(Stage::Uploads, Step::U0, 4);
      }
      return expect(Stage::Uploads, Step::U8, 1);
    case Step::U9:
      return expect(Stage::Uploads, Step::U0, 4);
  }
}

void TapState::record_rule(std::uint32_t length, std::uint8_t code) {
  if (code == kEndRecord) {
    queue(TapEventKind::Done, static_cast<std::uint8_t>(length));
    return expect(Stage::Uploads, Step::U0, 4);
  }
  if (code == kDataRecord) return expect(Stage::Uploads, Step::U6, length - 1);
  queue(TapEventKind::Errored, code);
  expect(Stage::Uploads, Step::U9, length - 1);
}

void TapState::frame_complete() {
  auto name = fast_message_name(collected_);
  if (!name) name = parsed_message_name(collected_);
  if (!name) return lose_step_locked("a message without a readable tag");
  ++counts_[*name];
  if (*name == kUploadFiles) return expect(Stage::Uploads, Step::U0, 4);
  expect(Stage::FrameLength, Step::U0, 4);
}

core::async::Task<Expected<std::size_t, core::IoError>> TapStream::read_some(std::span<std::uint8_t> buffer) {
  auto n = co_await inner_->read_some(buffer);
  if (n && *n > 0) tap_->feed(buffer.first(*n));
  co_return n;
}

core::async::Task<Expected<std::span<const std::uint8_t>, core::IoError>> TapStream::read_view(
    std::span<std::uint8_t> scratch) {
  auto view = co_await inner_->read_view(scratch);
  if (view && !view->empty()) tap_->feed(*view);
  co_return view;
}

std::pair<std::unique_ptr<TapStream>, std::shared_ptr<TapState>> new_tap_stream(
    std::unique_ptr<core::async::ByteStream> inner) {
  auto tap = std::make_shared<TapState>();
  auto stream = std::make_unique<TapStream>(std::move(inner), tap);
  return {std::move(stream), std::move(tap)};
}

}  // namespace tarnik::device
