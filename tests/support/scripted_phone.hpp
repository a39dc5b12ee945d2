// A phone's backup service played from a script, for tests and benchmarks of the host's side.
//
// The phone sits at one end of a Unix-domain socket pair and plays its script on a thread of its own:
// it sends DeviceLink frames (a 4-byte big-endian length, then a property list) and raw UploadFiles
// streams, and it reads what the host writes: frames, which it compares with the ones it expects,
// and DownloadFiles streams, which it takes apart file by file. It records everything the host sent,
// and it can cut its own stream after any byte (it then stops sending and ends its writing side).
// After the last step it ends its writing side and keeps reading until the host closes.
//
// The streams, all integers big-endian:
//   UploadFiles (phone to host), per file: a (u32) and the file's first name; b (u32) and its path;
//     then records of n (u32), a code byte and n - 1 bytes: 0x0C data, 0x00 the end, any other code
//     an error with its text; a record length of 0 after data also ends the file. A first record
//     length of 0 skips the file; a name length of 0 ends the stream.
//   DownloadFiles (host to phone), per file: m (u32) and the name; records of k + 1 (u32), 0x0C and
//     k bytes; then (1, 0x00) or an error record (t + 1, 0x06, t bytes of text); the u32 0 ends it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <memory>

#include "engine/core/async/stream.hpp"
#include "engine/core/plist/value.hpp"

namespace tarnik::test_support {

using Bytes = std::vector<std::uint8_t>;

// A DeviceLink frame: the big-endian length of `body`, then `body`.
Bytes dl_frame_around(std::span<const std::uint8_t> body);
// A frame of `message` as a binary property list (or an XML one).
Bytes dl_frame(const core::plist::Value& message, bool xml = false);
// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);
// ["DLMessageStatusResponse", code, text, value], the placeholder standing for a missing text or value.
core::plist::Value status_response(std::int64_t code, std::optional<std::string> text,
                                   std::optional<core::plist::Value> value);

// How the phone ended an uploaded file.
enum class UploadEnd { Done, Errored, Cut };

struct UploadedFile {
  std::string name;        // the path as sent (its raw bytes)
  UploadEnd end = UploadEnd::Done;
  std::uint8_t code = 0;   // the ending record's code (Errored), 0 otherwise
  std::uint64_t size = 0;  // bytes of content sent
  Bytes content;           // the content, unless it was generated
};

// An UploadFiles stream, built record by record. Generated content is never held whole: each of its
// records is made as it is sent.
class UploadStream {
 public:
  // A file's two name parts; the first name is the phone's own and is not used by the host.
  UploadStream& file(std::string_view name, std::string_view first_name = "device-name");
  // One data record carrying `bytes` (of any length, even more than any record should hold).
  UploadStream& data(std::span<const std::uint8_t> bytes);
  UploadStream& data(std::string_view text);
  // `size` bytes of content in data records of `record_size` bytes (the last may be shorter); every
  // record carries the same bytes, byte i of a record being generated_byte(seed, i).
  UploadStream& generated(std::uint64_t size, std::uint32_t record_size, std::uint32_t seed);
  UploadStream& done();                                        // the end record (1, 0x00)
  UploadStream& error(std::uint8_t code, std::string_view text);  // an error record ends the file
  UploadStream& cut();                                         // a record length of 0 after data
  UploadStream& no_records();                                  // a first record length of 0
  UploadStream& end();                                         // a first-name length of 0
  UploadStream& end_after_first_name(std::string_view first_name);  // a file-name length of 0
  // A record of any length and code with `body` (the length says `length`, whatever the body holds).
  UploadStream& record(std::uint32_t length, std::uint8_t code, std::span<const std::uint8_t> body);
  UploadStream& raw(std::span<const std::uint8_t> bytes);

  std::uint64_t size() const { return size_; }
  // The stream's bytes, generated records included.
  Bytes bytes() const;
  // The files ended so far, in order, as the phone ended them.
  const std::vector<UploadedFile>& files() const { return files_; }

  struct Generated {
    std::uint64_t size = 0;
    std::uint32_t record_size = 0;
    std::uint32_t seed = 0;
  };
  using Chunk = std::variant<Bytes, Generated>;
  const std::vector<Chunk>& chunks() const { return chunks_; }

 private:
  void append(std::span<const std::uint8_t> bytes);
  void end_file(UploadEnd end, std::uint8_t code);

  std::vector<Chunk> chunks_;
  std::vector<UploadedFile> files_;
  std::optional<UploadedFile> open_;
  std::uint64_t size_ = 0;
};

std::uint8_t generated_byte(std::uint32_t seed, std::uint64_t offset);

// One file of a DownloadFiles stream as the host sent it.
struct DownloadedFile {
  std::string name;
  Bytes content;
  std::vector<std::size_t> records;  // the length of each data record's content, in order
  std::optional<std::string> error;  // the text of an error record
  bool operator==(const DownloadedFile&) const = default;
};

// A frame the host wrote.
struct HostFrame {
  Bytes body;
  std::optional<core::plist::Value> value;  // none when the body is not a property list
};

class PhoneScript {
 public:
  PhoneScript& send(const core::plist::Value& message, bool xml = false);  // one frame
  PhoneScript& send_raw(std::span<const std::uint8_t> bytes);
  PhoneScript& send_upload(const UploadStream& upload);
  // The host writes one frame, a binary property list equal to `message` (any frame when none).
  PhoneScript& expect(std::optional<core::plist::Value> message = std::nullopt);
  PhoneScript& expect_status(std::int64_t code, std::optional<std::string> text = std::nullopt,
                             std::optional<core::plist::Value> value = std::nullopt);
  // The host writes a DownloadFiles stream; equal to `files` when they are given.
  PhoneScript& expect_download(std::optional<std::vector<DownloadedFile>> files = std::nullopt);
  // The phone sends no more than `bytes` bytes in all, then ends its writing side.
  PhoneScript& cut_after(std::uint64_t bytes);

  std::uint64_t bytes_to_send() const;

  struct Step {
    enum class Kind { Send, ExpectFrame, ExpectDownload };
    Kind kind = Kind::Send;
    std::vector<UploadStream::Chunk> chunks;               // Send
    std::optional<core::plist::Value> message;             // ExpectFrame
    std::optional<std::vector<DownloadedFile>> files;      // ExpectDownload
  };
  const std::vector<Step>& steps() const { return steps_; }
  std::optional<std::uint64_t> cut() const { return cut_; }

 private:
  std::vector<Step> steps_;
  std::optional<std::uint64_t> cut_;
};

// What the phone saw of the host.
struct PhoneTranscript {
  std::vector<std::string> mismatches;  // what differed from the script; empty when nothing did
  bool host_closed = false;   // the host closed (or stopped reading) before the script's end
  bool cut = false;           // the phone cut its stream
  std::uint64_t sent = 0;     // bytes the phone sent
  std::vector<HostFrame> frames;                      // in order
  std::vector<std::vector<DownloadedFile>> downloads; // in order
  Bytes trailing;  // what the host wrote after the script's last step, until it closed
};

// The phone's end of a connection to the host, for the script to be played on: a plain socket, or
// anything else that carries the bytes (a TLS session). send and receive answer as send(2) and
// recv(2) do: the count moved, 0 at the end, below 0 on failure.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  virtual long send(const std::uint8_t* bytes, std::size_t size) = 0;
  virtual long receive(std::uint8_t* out, std::size_t size) = 0;
  virtual void end_writing() = 0;
};

class SocketLink final : public PhoneLink {
 public:
  explicit SocketLink(int fd) : fd_(fd) {}
  long send(const std::uint8_t* bytes, std::size_t size) override;
  long receive(std::uint8_t* out, std::size_t size) override;
  void end_writing() override;

 private:
  int fd_;
};

// Plays `script` on `link` on the caller's thread, until the script has been played and the host has
// closed (or gone quiet); what the phone saw of the host.
PhoneTranscript play_phone_script(const PhoneScript& script, PhoneLink& link);

class ScriptedPhone {
 public:
  // Makes the socket pair and starts playing `script`. Reads of the phone give up after
  // `read_timeout_seconds` without a byte, so a host that stops answering never hangs a test.
  explicit ScriptedPhone(PhoneScript script, int read_timeout_seconds = 20);
  ~ScriptedPhone();
  ScriptedPhone(const ScriptedPhone&) = delete;
  ScriptedPhone& operator=(const ScriptedPhone&) = delete;

  // The host's end of the socket pair (the caller closes it); -1 once taken.
  int take_host_socket();
  // The host's end as an engine byte stream on `context` (it closes with the stream).
  std::unique_ptr<core::async::ByteStream> host_stream(asio::io_context& context);
  // Waits until the script has been played and the host has closed its end.
  PhoneTranscript finish();

 private:
  void play();

  PhoneScript script_;
  int host_ = -1;
  int phone_ = -1;
  PhoneTranscript transcript_;
  std::thread thread_;
};

}  // namespace tarnik::test_support
