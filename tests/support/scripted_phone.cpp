/*
 * Builds length-prefixed frames and upload streams and plays them against a host from a script.
 * UploadStream and PhoneScript only collect what is to be sent or expected; play_phone_script
 * walks the steps through a Wire, which buffers the writes, counts them against the cut and reads
 * what the host writes. ScriptedPhone runs this on a thread of its own over a socket pair. The
 * transcript belongs to that thread until it is joined, so finish() joins before giving it out.
 */
#include "tests/support/scripted_phone.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "engine/core/plist/plist.hpp"

namespace tarnik::test_support {
namespace {

// Fills the text or value slot of a status response that has none, so the array keeps four
// elements.
constexpr char kEmptyParameter[] = "___EmptyParameterString___";
// Record codes, the byte after a record's length. The length counts the code too: n bytes of
// content are announced as n + 1 and take n + 5 bytes on the wire.
constexpr std::uint8_t kData = 0x0C;
constexpr std::uint8_t kEnd = 0x00;
constexpr std::uint8_t kError = 0x06;

// Big-endian, as are all lengths here: 258 becomes 00 00 01 02.
void put_u32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t get_u32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The phone's end of the socket: buffered sends that stop at the cut, reads that give up when the
// host goes quiet or closes.
class Wire {
 public:
  Wire(PhoneLink& link, std::optional<std::uint64_t> cut, PhoneTranscript& transcript)
      : link_(link), cut_(cut), transcript_(transcript) {}

  // False once the phone can send no more (cut, or the host has gone).
  bool send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (stopped_) return false;
      // queued_total_ never passes the cut, because each piece is limited to the room left, so the
      // subtraction cannot wrap.
      std::uint64_t room = cut_ ? *cut_ - queued_total_ : UINT64_MAX;
      // The cut takes effect only when there is more to send. With a cut of 10 and sends of 6 and
      // 8 bytes, the second queues 4, comes round with 4 left and stops here; a script of exactly
      // 10 bytes is not marked as cut.
      if (room == 0) {
        flush();
        link_.end_writing();
        transcript_.cut = true;
        stopped_ = true;
        return false;
      }
      // Only with an empty buffer, or these bytes would overtake the ones still waiting.
      if (buffer_.empty() && bytes.size() >= kBuffer && bytes.size() <= room) {
        // A large piece goes out as it is, without a copy through the buffer.
        if (!send_all(bytes)) return false;
        queued_total_ += bytes.size();
        return true;
      }
      std::size_t n = std::min<std::uint64_t>({bytes.size(), room, kBuffer - buffer_.size()});
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      queued_total_ += n;
      bytes = bytes.subspan(n);
      if (buffer_.size() == kBuffer && !flush()) return false;
    }
    return !stopped_;
  }

  bool flush() {
    bool sent = send_all(buffer_);
    // Cleared after a failure too, so a later flush does not try the same bytes again.
    buffer_.clear();
    return sent;
  }

  bool send_all(std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      // The link may take only part of the bytes, so the loop goes on from where it stopped. The
      // transcript's sent count grows here, by what the link took, not by what was queued.
      long n = link_.send(bytes.data() + at, bytes.size() - at);
      if (n <= 0) {
        transcript_.host_closed = true;
        stopped_ = true;
        return false;
      }
      at += static_cast<std::size_t>(n);
      transcript_.sent += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  // Fills `out`; false when the host closed or went quiet first.
  bool read(std::uint8_t* out, std::size_t size) {
    // The host may be waiting for bytes still in the buffer; reading without sending them first
    // would leave both sides waiting.
    if (!flush() && !transcript_.cut) return false;
    while (size > 0) {
      long n = link_.receive(out, size);
      // A close, an error and a read timeout all end up here, so host_closed is also set for a
      // host that only went quiet.
      if (n <= 0) {
        transcript_.host_closed = true;
        return false;
      }
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool stopped() const { return stopped_; }

  // Ends the phone's writing side and keeps what the host writes until it closes.
  void finish() {
    // The result does not matter: even when the host takes no more, what it wrote is still
    // collected below.
    flush();
    // The host sees the end of the stream and can finish, while the phone goes on reading.
    link_.end_writing();
    std::uint8_t piece[65536];
    for (;;) {
      long n = link_.receive(piece, sizeof piece);
      if (n <= 0) break;
      transcript_.trailing.insert(transcript_.trailing.end(), piece, piece + n);
    }
  }

 private:
  static constexpr std::size_t kBuffer = 256 * 1024;
  PhoneLink& link_;
  std::optional<std::uint64_t> cut_;
  PhoneTranscript& transcript_;
  Bytes buffer_;
  // Bytes accepted for sending, buffered ones included; the cut is measured against this.
  std::uint64_t queued_total_ = 0;
  bool stopped_ = false;
};

// Sends the records of generated content, one record at a time; every record carries the same bytes.
bool send_generated(Wire& wire, const UploadStream::Generated& generated) {
  Bytes record;
  put_u32(record, generated.record_size + 1);
  record.push_back(kData);
  // The pattern starts again in each record, which is what lets one record be repeated.
  for (std::uint32_t i = 0; i < generated.record_size; ++i) record.push_back(generated_byte(generated.seed, i));
  // Whole records go out in batches of about 1 MiB: every full record carries the same bytes.
  const std::uint64_t batch_records = std::max<std::uint64_t>(1, (1 << 20) / record.size());
  // For example, 131072 bytes of content make a record of 131077 bytes, and 7 of them fit into a
  // batch.
  Bytes batch;
  for (std::uint64_t i = 0; i < batch_records; ++i) batch.insert(batch.end(), record.begin(), record.end());
  // Counts content only, without the 5 bytes of each record's head. With the 7-record batches
  // above, 2000000 bytes go out as two batches of 917504, one full record and a last one of 33920.
  std::uint64_t offset = 0;
  for (const std::uint64_t batch_bytes = batch_records * generated.record_size;
       generated.record_size > 0 && generated.size - offset >= batch_bytes; offset += batch_bytes)
    if (!wire.send(batch)) return false;
  while (offset < generated.size) {
    std::uint64_t k = std::min<std::uint64_t>(generated.record_size, generated.size - offset);
    // A short last record needs its own length. The code and the leading content bytes are already
    // right, so only the first 4 bytes are overwritten.
    if (k < generated.record_size) {
      Bytes head;
      put_u32(head, static_cast<std::uint32_t>(k + 1));
      std::copy(head.begin(), head.end(), record.begin());
    }
    if (!wire.send(std::span(record).first(5 + k))) return false;
    offset += k;
  }
  return true;
}

bool send_chunks(Wire& wire, const std::vector<UploadStream::Chunk>& chunks) {
  for (const auto& chunk : chunks) {
    bool going = std::holds_alternative<Bytes>(chunk) ? wire.send(std::get<Bytes>(chunk))
                                                     : send_generated(wire, std::get<UploadStream::Generated>(chunk));
    if (!going) return false;
  }
  return true;
}

std::string describe(const core::plist::Value& value) {
  auto xml = core::plist::write_xml(value);
  return xml ? *xml : std::string("(a value XML cannot show)");
}

// None means the connection ended inside the frame. A complete frame that is no property list is
// still returned, with its value unset.
std::optional<HostFrame> read_frame(Wire& wire) {
  std::uint8_t head[4];
  if (!wire.read(head, 4)) return std::nullopt;
  HostFrame frame;
  frame.body.resize(get_u32(head));
  if (!wire.read(frame.body.data(), frame.body.size())) return std::nullopt;
  if (auto value = core::plist::read(frame.body)) frame.value = std::move(*value);
  return frame;
}

// Reads one DownloadFiles stream; none when the host closed inside it or wrote an unknown record.
std::optional<std::vector<DownloadedFile>> read_download(Wire& wire, std::vector<std::string>& mismatches) {
  std::vector<DownloadedFile> files;
  for (;;) {
    std::uint8_t head[4];
    if (!wire.read(head, 4)) return std::nullopt;
    std::uint32_t length = get_u32(head);
    // A name of length 0 stands where the next file would begin and ends the whole download.
    if (length == 0) return files;
    DownloadedFile& file = files.emplace_back();
    file.name.resize(length);
    if (!wire.read(reinterpret_cast<std::uint8_t*>(file.name.data()), length)) return std::nullopt;
    for (bool ended = false; !ended;) {
      std::uint8_t record[5];
      if (!wire.read(record, 5)) return std::nullopt;
      std::uint32_t size = get_u32(record);
      // The length counts the code byte, so 0 is impossible, and size - 1 below would wrap round
      // to 4294967295.
      if (size == 0) {
        mismatches.push_back("a download record of length 0 in " + file.name);
        return std::nullopt;
      }
      Bytes body(size - 1);
      if (!wire.read(body.data(), body.size())) return std::nullopt;
      switch (record[4]) {
        case kData:
          file.content.insert(file.content.end(), body.begin(), body.end());
          // The size of each record is kept beside the joined content, so a test can see how the
          // host split the file.
          file.records.push_back(body.size());
          break;
        case kEnd:
          // Noted, but the stream is still in step, so reading goes on.
          if (!body.empty()) mismatches.push_back("an end record with bytes after its code in " + file.name);
          ended = true;
          break;
        // An error record closes the file by itself: no end record is read after it, and the next
        // bytes are a name length.
        case kError:
          file.error = std::string(body.begin(), body.end());
          ended = true;
          break;
        default:
          mismatches.push_back("a download record with code " + std::to_string(record[4]) + " in " + file.name);
          return std::nullopt;
      }
    }
  }
}

}  // namespace

// The body is not checked, so a test can also frame bytes that are no property list.
Bytes dl_frame_around(std::span<const std::uint8_t> body) {
  Bytes frame;
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Throws when the message cannot be encoded, since that is a mistake in the test and not an answer
// of the host.
Bytes dl_frame(const core::plist::Value& message, bool xml) {
  if (xml) {
    auto text = core::plist::write_xml(message);
    if (!text) throw std::invalid_argument("a message XML cannot carry: " + text.error().text());
    return dl_frame_around(bytes_of(*text));
  }
  auto body = core::plist::write_binary(message);
  if (!body) throw std::invalid_argument("a message that cannot be encoded: " + body.error().text());
  return dl_frame_around(*body);
}

core::plist::Value status_response(std::int64_t code, std::optional<std::string> text,
                                   std::optional<core::plist::Value> value) {
  using core::plist::Value;
  return core::plist::Array{Value("DLMessageStatusResponse"), Value(code),
                            text ? Value(std::move(*text)) : Value(kEmptyParameter),
                            value ? std::move(*value) : Value(kEmptyParameter)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Writes out in memory the same bytes that send_chunks puts on the wire, generated content
// included, so the two must change together.
Bytes UploadStream::bytes() const {
  Bytes out;
  for (const auto& chunk : chunks_) {
    if (const auto* bytes = std::get_if<Bytes>(&chunk)) {
      out.insert(out.end(), bytes->begin(), bytes->end());
      continue;
    }
    const auto& g = std::get<Generated>(chunk);
    for (std::uint64_t offset = 0; offset < g.size; offset += g.record_size) {
      std::uint64_t k = std::min<std::uint64_t>(g.record_size, g.size - offset);
      put_u32(out, static_cast<std::uint32_t>(k + 1));
      out.push_back(kData);
      // Counts from 0 in each record, as send_generated does.
      for (std::uint64_t i = 0; i < k; ++i) out.push_back(generated_byte(g.seed, i));
    }
  }
  return out;
}

// Depends on its arguments alone, so the sender and a check compute the same content separately.
// The top byte of the product is used; offset 0 gives 0x9E.
std::uint8_t generated_byte(std::uint32_t seed, std::uint64_t offset) {
  std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  return static_cast<std::uint8_t>(x >> 56);
}

// Joins neighbouring plain bytes into one chunk. After generated content a new chunk starts, which
// keeps the order of the stream.
void UploadStream::append(std::span<const std::uint8_t> bytes) {
  if (chunks_.empty() || !std::holds_alternative<Bytes>(chunks_.back())) chunks_.emplace_back(Bytes());
  auto& last = std::get<Bytes>(chunks_.back());
  last.insert(last.end(), bytes.begin(), bytes.end());
  size_ += bytes.size();
}

// Moves the open file to files_, the list of what the host should have received. Without an open
// file there is nothing to end, and it throws.
void UploadStream::end_file(UploadEnd end, std::uint8_t code) {
  if (!open_) throw std::logic_error("an upload record outside a file");
  open_->end = end;
  open_->code = code;
  files_.push_back(std::move(*open_));
  open_.reset();
}

// Writes both names, first_name before name, each after its length. The file stays in open_ and
// reaches files_ only through end_file.
UploadStream& UploadStream::file(std::string_view name, std::string_view first_name) {
  Bytes parts;
  put_u32(parts, static_cast<std::uint32_t>(first_name.size()));
  auto first = bytes_of(first_name);
  parts.insert(parts.end(), first.begin(), first.end());
  put_u32(parts, static_cast<std::uint32_t>(name.size()));
  auto path = bytes_of(name);
  parts.insert(parts.end(), path.begin(), path.end());
  append(parts);
  open_ = UploadedFile{std::string(name), UploadEnd::Done, 0, 0, {}};
  return *this;
}

// The length is written as given and not compared with the body, so a test can announce more or
// less than follows.
UploadStream& UploadStream::record(std::uint32_t length, std::uint8_t code, std::span<const std::uint8_t> body) {
  Bytes head;
  put_u32(head, length);
  head.push_back(code);
  append(head);
  append(body);
  return *this;
}

// "abc" becomes 00 00 00 04 0C 61 62 63. Outside a file the record is still written but added to
// no file's content.
UploadStream& UploadStream::data(std::span<const std::uint8_t> bytes) {
  record(static_cast<std::uint32_t>(bytes.size() + 1), kData, bytes);
  if (open_) {
    open_->content.insert(open_->content.end(), bytes.begin(), bytes.end());
    open_->size += bytes.size();
  }
  return *this;
}

UploadStream& UploadStream::data(std::string_view text) { return data(bytes_of(text)); }

UploadStream& UploadStream::generated(std::uint64_t size, std::uint32_t record_size, std::uint32_t seed) {
  if (record_size == 0) throw std::invalid_argument("records of 0 bytes");
  chunks_.emplace_back(Generated{size, record_size, seed});
  // Rounded up: 10 bytes in records of 4 make 3 records and 10 + 15 = 25 bytes on the wire. The
  // file's content stays empty and only its size grows, so large files cost no memory.
  std::uint64_t records = (size + record_size - 1) / record_size;
  size_ += size + 5 * records;
  if (open_) open_->size += size;
  return *this;
}

UploadStream& UploadStream::done() {
  record(1, kEnd, {});
  end_file(UploadEnd::Done, 0);
  return *this;
}

UploadStream& UploadStream::error(std::uint8_t code, std::string_view text) {
  record(static_cast<std::uint32_t>(text.size() + 1), code, bytes_of(text));
  end_file(UploadEnd::Errored, code);
  return *this;
}

// A length of 0 where a record should start; the file is kept, marked as cut.
UploadStream& UploadStream::cut() {
  Bytes zero;
  put_u32(zero, 0);
  append(zero);
  end_file(UploadEnd::Cut, 0);
  return *this;
}

// Writes the same four zero bytes as cut(), but the open file is dropped and does not appear in
// files_.
UploadStream& UploadStream::no_records() {
  Bytes zero;
  put_u32(zero, 0);
  append(zero);
  open_.reset();
  return *this;
}

// A length of 0 where the next first name would stand.
UploadStream& UploadStream::end() {
  Bytes zero;
  put_u32(zero, 0);
  append(zero);
  return *this;
}

// The first name is complete, but a length of 0 takes the place of the second name.
UploadStream& UploadStream::end_after_first_name(std::string_view first_name) {
  Bytes parts;
  put_u32(parts, static_cast<std::uint32_t>(first_name.size()));
  auto first = bytes_of(first_name);
  parts.insert(parts.end(), first.begin(), first.end());
  put_u32(parts, 0);
  append(parts);
  return *this;
}

// Changes neither the open file nor files_; only the stream and its size grow.
UploadStream& UploadStream::raw(std::span<const std::uint8_t> bytes) {
  append(bytes);
  return *this;
}

PhoneScript& PhoneScript::send(const core::plist::Value& message, bool xml) { return send_raw(dl_frame(message, xml)); }

PhoneScript& PhoneScript::send_raw(std::span<const std::uint8_t> bytes) {
  Step& step = steps_.emplace_back();
  step.chunks.emplace_back(Bytes(bytes.begin(), bytes.end()));
  return *this;
}

// Generated content stays a description in the step and is produced while it is sent.
PhoneScript& PhoneScript::send_upload(const UploadStream& upload) {
  steps_.emplace_back().chunks = upload.chunks();
  return *this;
}

// Without a message any frame satisfies the step; it is only recorded.
PhoneScript& PhoneScript::expect(std::optional<core::plist::Value> message) {
  Step& step = steps_.emplace_back();
  step.kind = Step::Kind::ExpectFrame;
  step.message = std::move(message);
  return *this;
}

PhoneScript& PhoneScript::expect_status(std::int64_t code, std::optional<std::string> text,
                                        std::optional<core::plist::Value> value) {
  return expect(status_response(code, std::move(text), std::move(value)));
}

PhoneScript& PhoneScript::expect_download(std::optional<std::vector<DownloadedFile>> files) {
  Step& step = steps_.emplace_back();
  step.kind = Step::Kind::ExpectDownload;
  step.files = std::move(files);
  return *this;
}

PhoneScript& PhoneScript::cut_after(std::uint64_t bytes) {
  cut_ = bytes;
  return *this;
}

// Ignores the cut, so it tells how far a cut can usefully go. The 5 bytes per record match
// UploadStream::generated.
std::uint64_t PhoneScript::bytes_to_send() const {
  std::uint64_t total = 0;
  for (const Step& step : steps_) {
    if (step.kind == Step::Kind::Send) {
      for (const auto& chunk : step.chunks) {
        if (const auto* bytes = std::get_if<Bytes>(&chunk)) {
          total += bytes->size();
        } else {
          const auto& g = std::get<UploadStream::Generated>(chunk);
          total += g.size + 5 * ((g.size + g.record_size - 1) / g.record_size);
        }
      }
    }
  }
  return total;
}

ScriptedPhone::ScriptedPhone(PhoneScript script, int read_timeout_seconds) : script_(std::move(script)) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("no socket pair for the scripted phone");
  host_ = ends[0];
  phone_ = ends[1];
  // Without a limit, a host that neither writes nor closes would hold the thread, and with it the
  // join, for good.
  timeval timeout{read_timeout_seconds, 0};
  ::setsockopt(phone_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Started last, because play() uses the script and the phone's socket at once.
  thread_ = std::thread([this] { play(); });
}

ScriptedPhone::~ScriptedPhone() {
  // Closing the host's end first ends a read the thread may be waiting in. The phone's end is
  // closed only after the join, while nothing uses it any more. If the host's end was taken, the
  // join waits for its new owner to close it or for the read timeout.
  if (host_ >= 0) ::close(std::exchange(host_, -1));
  if (thread_.joinable()) thread_.join();
  if (phone_ >= 0) ::close(phone_);
}

int ScriptedPhone::take_host_socket() { return std::exchange(host_, -1); }

std::unique_ptr<core::async::ByteStream> ScriptedPhone::host_stream(asio::io_context& context) {
  asio::local::stream_protocol::socket socket(context);
  // The stream now owns the descriptor, so this works once and rules out take_host_socket().
  socket.assign(asio::local::stream_protocol(), take_host_socket());
  return core::async::unix_stream(std::move(socket));
}

PhoneTranscript ScriptedPhone::finish() {
  if (host_ >= 0) ::close(std::exchange(host_, -1));
  // The thread writes the transcript as its last act, so it may be read only after the join. It is
  // moved out, so call this once.
  if (thread_.joinable()) thread_.join();
  return std::move(transcript_);
}

long SocketLink::send(const std::uint8_t* bytes, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed host into an error; a SIGPIPE would end the whole
    // test process.
    ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long SocketLink::receive(std::uint8_t* out, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Closes only the writing direction, so what the host still writes can be read.
void SocketLink::end_writing() { ::shutdown(fd_, SHUT_WR); }

void ScriptedPhone::play() {
  SocketLink link(phone_);
  transcript_ = play_phone_script(script_, link);
}

PhoneTranscript play_phone_script(const PhoneScript& script, PhoneLink& link) {
  PhoneTranscript transcript;
  Wire wire(link, script.cut(), transcript);
  for (const auto& step : script.steps()) {
    if (step.kind == PhoneScript::Step::Kind::Send) {
      if (!send_chunks(wire, step.chunks)) break;
    } else if (step.kind == PhoneScript::Step::Kind::ExpectFrame) {
      auto frame = read_frame(wire);
      if (!frame) break;
      // Recorded before any comparison, so a frame that does not match can be looked at too.
      transcript.frames.push_back(*frame);
      if (!step.message) continue;
      if (!frame->value) {
        transcript.mismatches.push_back("the host wrote a frame that is not a property list");
        break;
      }
      // The wrong encoding is noted without stopping the script, and the value is still compared.
      if (!core::plist::is_binary(frame->body))
        transcript.mismatches.push_back("the host wrote a frame that is not a binary property list");
      if (!(*frame->value == *step.message)) {
        transcript.mismatches.push_back("the host wrote " + describe(*frame->value) + " where " +
                                         describe(*step.message) + " was expected");
        // After a wrong message the remaining steps would no longer fit the conversation, so the
        // script ends here.
        break;
      }
    } else {
      auto files = read_download(wire, transcript.mismatches);
      if (!files) break;
      transcript.downloads.push_back(*files);
      if (step.files && *files != *step.files) {
        transcript.mismatches.push_back("the host sent another download than expected");
        break;
      }
    }
  }
  // Reached after each break as well: the host gets its end of stream, and anything it still
  // writes lands in trailing.
  wire.finish();
  return transcript;
}

}  // namespace tarnik::test_support
