// What the Session hands to an export: the chats of the conversation and the choices and facts
// that shape the files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/messages/chats.hpp"

namespace tarnik::messages {

struct ExportSelection {
  std::vector<std::int64_t> chat_rowids;
};

struct ExportOptions {
  std::string time_zone;              // an IANA zone name
  std::optional<UtcTime> from;        // inclusive; none: no lower bound
  std::optional<UtcTime> to;          // inclusive; none: no upper bound
  bool include_recently_deleted = true;
  std::string your_name;
  std::optional<std::string> their_name;
  std::string tool;
  std::string model;
  std::string ios_version;
  std::optional<UtcTime> backup_time;
  std::optional<UtcTime> read_finished;
  // Once it is set, the export ends at its next look, writes nothing further and fails with
  // MessagesError::stopped(); it looks every 512 rows while loading, between messages and within a
  // long one while its text is made, annotated and escaped, while a file's fingerprint is taken,
  // while the PDF is laid out (within a long message too) and drawn, before each font, while the
  // PDF file is serialised, between the manifest's messages and before each file is written.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The places an export looks at its stop.
enum class StopLook : std::uint8_t {
  LoadOrder,       // once the messages' order is read
  LoadRows,        // every 512 rows of messages
  TextBlocks,      // before each message's block of the text transcript
  Annotating,      // within a long message's lines, while they are annotated
  Escaping,        // within a long line, between the matches of an escape
  Fingerprints,    // between the chunks of a file whose fingerprint is taken
  PdfMessages,     // before each message is laid out in the PDF
  PdfBlockText,    // within a long block of the PDF, as its text is gathered
  PdfCharacters,   // within a long block of the PDF, as its characters are given their fonts
  PdfShaping,      // between the windows a long stretch of one font is shaped in
  PdfPages,        // before each page is drawn
  PdfFonts,        // before each font is embedded
  PdfSerialising,  // at each report of the PDF file's serialisation
  Manifest,        // before each message of the manifest
  Writing,         // before the files are made, between chunks of their bytes, after each sync
};

// Called at every look at an export's stop, just before the stop is read. The program's own does
// nothing; a test build links one of its own in its place (tests/support/stop_looks.hpp), which
// raises the stop when a chosen look is reached.
void stop_look_reached(StopLook look, const std::atomic<bool>* stop);

// Whether the stop is set, looked at `look`.
inline bool export_stopped(const std::atomic<bool>* stop, StopLook look) {
  stop_look_reached(look, stop);
  return stop && stop->load(std::memory_order_relaxed);
}

inline bool export_stopped(const ExportOptions& options, StopLook look) {
  return export_stopped(options.stop.get(), look);
}

// Whether the stop is set, without a look of its own: for a caller that learns whether a stop heard
// further in ended the work it handed on.
inline bool export_stopped(const ExportOptions& options) {
  return options.stop && options.stop->load(std::memory_order_relaxed);
}

// Looks at a stop once per `every` units of work (bytes, characters or windows), so that one long
// message hears it within moments at a cost too small to measure. Once seen, it stays seen: the work
// is to end at once, and work that goes on regardless is looked at still.
class StopPacer {
 public:
  StopPacer(const std::atomic<bool>* stop, StopLook look, std::size_t every)
      : stop_(stop), look_(look), every_(every) {}

  // Counts `work` units done, looking when enough have been; whether the stop has been seen.
  bool after(std::size_t work) {
    done_ += work;
    if (done_ < every_) return stopped_;
    done_ = 0;
    stopped_ = export_stopped(stop_, look_) || stopped_;
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  const std::atomic<bool>* stop_;
  StopLook look_;
  std::size_t every_;
  std::size_t done_ = 0;
  bool stopped_ = false;
};

}  // namespace tarnik::messages
