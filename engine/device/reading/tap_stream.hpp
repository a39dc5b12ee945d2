// TapStream: an account of every uploaded file's end, taken from the service stream itself and not
// from the message loop. It wraps the phone's backup stream on its read side: every byte the loop
// reads passes through unchanged, while the tap parses the same bytes on its own (DeviceLink frames,
// and inside each "DLMessageUploadFiles" message the upload stream, down to the record that ends each
// file) and queues one TapEvent per ended file. Writes, flushes and shutdowns go straight through.
//
// The tap never changes, delays or fails a read. When it meets something it cannot parse it loses
// step: it keeps a text saying why, stops parsing for good and drops its queued events. Its texts:
//   "a message claimed {} bytes"        a frame longer than the link's kMaxFrameBody
//   "a message without a readable tag"  a frame whose body names no message
//   "a device name of {} bytes", "a file name of {} bytes"   an upload name longer than the link's
//                                       kMaxUploadName
// The keep delegate, which takes one event per finished file, loses step with texts of its own.
//
// The upload stream as the tap follows it (integers big-endian; Stage Uploads, steps U0-U9):
//   U0 first-name length N (0 ends the stream)   U1 N bytes skipped
//   U2 file-name length N (0 ends the stream)    U3 N bytes: the current name
//   U4 first record length R (0: the file is skipped, no event)
//   U5 code C: 0 ends the file (Done, code = low byte of R); 12 data: U6 skips R - 1 bytes;
//      any other code ends it (Errored, code C) and U9 skips its R - 1 bytes of text
//   U7 next record length R (0 ends the file: Cut, code 0)   U8 its code, as at U5
//
// File data is skipped by count, never copied; only frame bodies (at most kMaxFrameBody bytes, their
// buffer grown as the bytes arrive) and names are collected. A frame's message name is peeked at
// (core/plist/peek.hpp), its body not decoded when it is a binary list.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/async/stream.hpp"

namespace tarnik::device {

// How the phone ended an uploaded file.
enum class TapEventKind : std::uint8_t {
  Done = 0,     // a record with code 0
  Errored = 1,  // a record with a code other than 0 and 12
  Cut = 2,      // a record length of 0 after data
};

struct TapEvent {
  std::optional<std::string> name;  // the file's name; none when no name was read
  TapEventKind kind = TapEventKind::Done;
  std::uint8_t code = 0;  // Errored: the phone's code; Cut: 0; Done: the low byte of the record's length
  bool operator==(const TapEvent&) const = default;
};

struct TapSummary {
  std::map<std::string, std::uint64_t> message_counts;  // frames by message name
  bool healthy = true;                                  // no lost-step text
  std::optional<std::string> lost_step;
};

// The parse of the bytes the phone sends: one per reading, shared by the stream, the keep delegate
// and the backup run. Every access takes its lock, never held across a wait.
class TapState {
 public:
  // Parses `bytes`, the next bytes of the stream (nothing once the tap has lost step).
  void feed(std::span<const std::uint8_t> bytes);
  // Stores `text` (replacing an earlier one), stops parsing for good and drops every queued event.
  void lose_step(std::string text);
  // The oldest queued event, taken out of the queue.
  std::optional<TapEvent> take_event();
  // The queued events, oldest first, left in the queue.
  std::vector<TapEvent> queued_events();
  TapSummary summary();

 private:
  enum class Stage { FrameLength, FrameBody, Uploads, Stopped };
  // The steps of the upload stream (see the header comment).
  enum class Step { U0, U1, U2, U3, U4, U5, U6, U7, U8, U9 };

  void parse(std::span<const std::uint8_t> bytes);
  void complete_piece();
  void frame_complete();
  void record_rule(std::uint32_t length, std::uint8_t code);
  void queue(TapEventKind kind, std::uint8_t code);
  void expect(Stage stage, Step step, std::uint64_t count);
  void lose_step_locked(std::string text);
  std::uint32_t collected_u32() const;

  std::mutex mutex_;
  std::deque<TapEvent> events_;
  std::optional<std::string> current_name_;
  std::optional<std::string> lost_step_;
  Stage stage_ = Stage::FrameLength;
  Step step_ = Step::U0;
  std::vector<std::uint8_t> collected_;  // the length field, the name or the frame body so far
  std::uint64_t expected_ = 4;           // bytes still wanted in the current piece
  bool collecting_ = true;               // false while bytes are skipped by count
  std::uint32_t record_length_ = 0;      // of the record whose code is read next
  std::map<std::string, std::uint64_t> counts_;
};

// Stores the text, stops the tap for good and drops its queued events.
inline void lose_step(TapState& state, std::string text) { state.lose_step(std::move(text)); }
inline TapSummary read_tap_summary(TapState& state) { return state.summary(); }

class TapStream final : public core::async::ByteStream {
 public:
  TapStream(std::unique_ptr<core::async::ByteStream> inner, std::shared_ptr<TapState> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}

  // Reads from the inner stream and feeds what arrived to the tap; the read's result is unchanged.
  core::async::Task<Expected<std::size_t, core::IoError>> read_some(std::span<std::uint8_t> buffer) override;
  // The same for a view, lent or in `scratch` as the inner stream gives it.
  core::async::Task<Expected<std::span<const std::uint8_t>, core::IoError>> read_view(
      std::span<std::uint8_t> scratch) override;
  core::async::Task<Expected<std::size_t, core::IoError>> write_some(std::span<const std::uint8_t> bytes) override {
    return inner_->write_some(bytes);
  }
  core::async::Task<Expected<void, core::IoError>> flush() override { return inner_->flush(); }
  core::async::Task<Expected<void, core::IoError>> shutdown() override { return inner_->shutdown(); }

 private:
  std::unique_ptr<core::async::ByteStream> inner_;
  std::shared_ptr<TapState> tap_;
};

// A new TapState and the stream around `inner` that feeds it; the caller keeps the second handle.
std::pair<std::unique_ptr<TapStream>, std::shared_ptr<TapState>> new_tap_stream(
    std::unique_ptr<core::async::ByteStream> inner);

}  // namespace tarnik::device
