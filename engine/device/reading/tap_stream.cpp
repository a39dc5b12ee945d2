/*
 * Parses the phone's bytes as a chain of pieces, each with a known byte count, and queues an event
 * whenever an uploaded file ends. The stream hands over what each read returned, parse() counts it
 * off, and complete_piece() acts on the finished piece and names the next one through expect().
 * Message frames and upload streams alternate: an upload message switches to the upload steps, and
 * a zero name length switches back. One mutex guards the whole parse state, so the public methods
 * lock and the private ones expect the lock to be held.
 */
#include "engine/device/reading/tap_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/core/bytes.hpp"
#include "engine/core/plist/peek.hpp"
#include "engine/core/utf8.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device-link/device_link.hpp"

namespace tarnik::device {

namespace {

using core::read_be;
using link::kDataRecord;
using link::kEndRecord;

constexpr char kUploadFiles[] = "DLMessageUploadFiles";

}  // namespace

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

// The caller must hold mutex_, which is not recursive; parsing code that called the public
// lose_step() would lock it twice. The message counts survive, and the swap gives the buffer's
// memory back, which clear() would not.
void TapState::lose_step_locked(std::string text) {
  lost_step_ = std::move(text);
  stage_ = Stage::Stopped;
  events_.clear();
  current_name_.reset();
  std::vector<std::uint8_t>().swap(collected_);
}

// Completion is tested before the input runs out, so a piece whose last byte ends this feed is
// acted on now, and a piece of zero bytes completes without input. Four bytes 00 00 00 05 at a
// name length leave the parser waiting for 5 name bytes.
void TapState::parse(std::span<const std::uint8_t> bytes) {
  while (stage_ != Stage::Stopped) {
    if (expected_ == 0) {
      complete_piece();
      continue;
    }
    if (bytes.empty()) break;
    std::size_t n = std::min<std::uint64_t>(expected_, bytes.size());
    // Doubling keeps the copying low, and the cap is what the piece still needs: with 100 bytes
    // held in a full buffer, 1000 expected and 10 arriving, it reserves 200, not 1100.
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
  // A buffer grown for a large frame is released here rather than held through the pieces that
  // follow.
  if (collected_.capacity() > link::kFrameBufferStep) std::vector<std::uint8_t>().swap(collected_);
  else collected_.clear();
}

std::uint32_t TapState::collected_u32() const { return *read_be<std::uint32_t>(collected_, 0); }

void TapState::queue(TapEventKind kind, std::uint8_t code) {
  events_.push_back(TapEvent{std::exchange(current_name_, std::nullopt), kind, code});
}

void TapState::complete_piece() {
  if (stage_ == Stage::FrameLength) {
    std::uint32_t length = collected_u32();
    // Checked before any body byte is collected; a length exactly at the limit is accepted.
    if (length > link::kMaxFrameBody) return lose_step_locked(fmt::format("a message claimed {} bytes", length));
    expect(Stage::FrameBody, Step::U0, length);
    collected_.reserve(std::min<std::size_t>(length, link::kFrameBufferStep));
    return;
  }
  if (stage_ == Stage::FrameBody) return frame_complete();

  switch (step_) {
    case Step::U0:
    case Step::U2: {
      std::uint32_t length = collected_u32();
      if (length == 0) return expect(Stage::FrameLength, Step::U0, 4);
      if (length > link::kMaxUploadName)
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
      // The name is dropped here because no event will carry it away.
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

// The length is at least 1, since U4 and U7 deal with zero first, so length - 1 cannot wrap.
// Length 6 with the data code leaves 5 bytes to skip; length 1 leaves none, and U6 completes at
// once.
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
  auto name = core::plist::peek_first_string(collected_);
  if (!name) return lose_step_locked("a message without a readable tag");
  ++counts_[*name];
  if (*name == kUploadFiles) return expect(Stage::Uploads, Step::U0, 4);
  expect(Stage::FrameLength, Step::U0, 4);
}

core::async::Task<Expected<std::size_t, core::IoError>> TapStream::read_some(std::span<std::uint8_t> buffer) {
  auto n = co_await inner_->read_some(buffer);
  // Fed before the result is returned, so a file's event is already queued when the loop handles
  // the bytes that end it. Errors and empty reads are not fed.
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
