/*
 * Turns a conversation into the lines of a PDF transcript, splits them into pages and draws each
 * page. lay_out_pdf_transcript puts the title and integrity record first and the messages after
 * them, all into one PdfLayout that gathers lines and counts characters without a font.
 * paginate_pdf then gives each line a page and a height on it, by index, and draw_pdf_page draws
 * one page from those placements. The same vector of lines must therefore serve both steps, and
 * the page total must be known before the first page is drawn, because each footer prints it.
 */
#include "engine/transcript/pdf/document.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <iterator>

#include "engine/messages/contacts.hpp"
#include "engine/transcript/annotations.hpp"
#include "engine/transcript/escape.hpp"
#include "engine/transcript/formats.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

// Page furniture, in points from the top left corner of the page.
constexpr float kLeft = 50;
constexpr float kRight = kLeft + kTextAreaWidth;  // 545.28
constexpr float kHeaderBaseline = 38;
constexpr float kRuleTop = 46;
constexpr float kRuleHeight = 0.6f;
constexpr float kFooterBaseline = 811.89f;
constexpr float kBaselineFactor = 0.78f;  // of a line's height, from its top
constexpr Rgb kRuleColour{216, 220, 225};
constexpr Rgb kTheirBarColour{138, 148, 163};

const TextStyle kTitle{17, kInk, true};
const TextStyle kSummary{9.5f, kGrey, false};
const TextStyle kHandleLine{9.5f, kInk, false};
const TextStyle kHeading{11.5f, kAccent, true};
const TextStyle kLabel{8.5f, kInk, true};
const TextStyle kValue{8.5f, kInk, false};
const TextStyle kSizeNote{8.5f, kInk, false};
const TextStyle kStatement{8.5f, kGrey, false};
const TextStyle kNotice{8.5f, kAccent, false};
const TextStyle kSenderName{9.5f, kInk, true};
const TextStyle kDetails{8.5f, kGrey, false};
const TextStyle kMessageText{10, kInk, false};
const TextStyle kAnnotation{9.5f, kGrey, false};
const TextStyle kProductName{9, kAccent, true};
const TextStyle kHeaderTitle{9, kGrey, false};
const TextStyle kFooter{8, kGrey, false};

// Each quotation mark takes three bytes in UTF-8, so isolate_quoted steps by the size of these
// strings and not by one.
constexpr std::string_view kOpeningQuote = "\u201C";
constexpr std::string_view kClosingQuote = "\u201D";

// A block outside the messages: forced left to right, no bar, indent 0.
void add_block(PdfLayout& layout, std::vector<StyledRun> runs, float space_before, bool keep_with_next = false) {
  layout_text(layout, runs, {}, keep_with_next, true, 0, space_before);
}

void add_line(PdfLayout& layout, const TextStyle& style, std::string text, float space_before,
              bool keep_with_next = false) {
  add_block(layout, {{style, std::move(text)}}, space_before, keep_with_next);
}

std::string shown_handle(const HandleShare& share) { return isolate_rtl(single_line(share.participant.display)); }

// "iPhone 15, by cable · iOS 17.4"
std::string read_from_text(const ExportOptions& options) {
  std::string text = options.model.empty() ? "iPhone, by cable" : fmt::format("{}, by cable", options.model);
  if (!options.ios_version.empty()) text += fmt::format(" \u00B7 iOS {}", options.ios_version);
  return text;
}

// Gives nothing when neither time is known, and the caller then leaves the row out. Each time is
// labelled with the clock it came from, since the two clocks may disagree.
std::optional<std::string> read_times_text(const ExportOptions& options, TimeZone zone) {
  const auto& started = options.backup_time;
  const auto& finished = options.read_finished;
  if (started && finished)
    return fmt::format("started {} (the iPhone's own backup time); finished {} (this computer's clock)",
                       format_local_time(*started, zone), format_local_time(*finished, zone));
  if (started) return fmt::format("started {} (the iPhone's own backup time)", format_local_time(*started, zone));
  if (finished)
    return fmt::format("finished {} (this computer's clock). The iPhone didn't record when it started.",
                       format_local_time(*finished, zone));
  return std::nullopt;
}

void add_size_note(PdfLayout& layout, const std::optional<SourceFile>& file) {
  // No note when the file was not read or its size agrees with the index, so callers can pass all
  // four files without checking.
  if (!file || !file->size_differs) return;
  add_line(layout, kSizeNote,
           fmt::format("The iPhone's index records a different size for {}: {} bytes recorded, {} read.", file->name,
                       group_thousands(file->recorded_size.value_or(0)), group_thousands(file->bytes)),
           1.5f);
}

// The title, the summary, the notes on numbers and addresses, and the integrity record up to and
// including the statement.
void lay_out_first_page(PdfLayout& layout, const Transcript& transcript, const ExportOptions& options,
                        const Store& store, const OutputFile& text_file, const UtcTime& made_at,
                        const std::string& you) {
  const LoadedConversation& c = transcript.conversation;
  const TimeZone zone = transcript.zone;
  const std::string& title = c.row.title;
  const std::string zone_name = zone->name();
  const std::vector<HandleShare>& included = c.inclusion.included;
  const std::vector<HandleShare>& left_out = c.inclusion.left_out;

  add_line(layout, kTitle, title, 0);
  // Both ends are needed for a range; if either is missing the summary says that no messages fall
  // in the dates.
  const std::string range = c.first_time && c.last_time
                                ? fmt::format("{} \u2013 {}", format_local_time(*c.first_time, zone),
                                              format_local_time(*c.last_time, zone))
                                : std::string("no messages in the dates chosen");
  add_line(layout, kSummary,
           fmt::format("{} messages \u00B7 {} \u00B7 times in {}", c.counts.messages, range, zone_name), 3);
  if (included.size() >= 2) {
    std::vector<std::string> handles;
    for (const HandleShare& share : included) handles.push_back(shown_handle(share));
    add_line(layout, kHandleLine,
             fmt::format("From {} numbers and addresses: {}. Each message shows the one it used.", included.size(),
                         join_list(handles)),
             3);
  }
  if (!left_out.empty())
    add_line(layout, kHandleLine,
             fmt::format("Left out when this file was made, as chosen: {}.", handle_counts_text(left_out)), 3);

  // Kept with the next line, so that a page can't end with the heading alone.
  add_line(layout, kHeading, "Integrity record", 14, true);
  pdf_label_row(layout, "Read from", read_from_text(options));
  if (auto times = read_times_text(options, zone)) pdf_label_row(layout, "Read", *times);
  pdf_label_row(layout, "Made", fmt::format("{} by {}", format_local_time(made_at, zone), options.tool));
  pdf_label_row(layout, "Messages database (sms.db) SHA-256", store.sms_db.sha256);
  // The row is printed even without this file, so a reader can tell that none was read from a hash
  // that was left out.
  if (store.sms_db_wal)
    pdf_label_row(layout, "Recent changes (sms.db-wal) SHA-256", store.sms_db_wal->sha256);
  else
    pdf_label_row(layout, "Recent changes (sms.db-wal)", "none was read");
  add_size_note(layout, store.sms_db);
  add_size_note(layout, store.sms_db_wal);
  add_size_note(layout, store.address_book);
  add_size_note(layout, store.address_book_wal);
  // The text transcript's name and hash are printed here, so that file has to be finished and
  // hashed before the PDF is laid out.
  pdf_label_row(layout, fmt::format("Transcript ({}) SHA-256", isolate_rtl(text_file.name)), text_file.sha256);
  pdf_label_row(layout, "Messages",
                fmt::format("{} from {}, {} from {}", c.counts.from_me, isolate_rtl(you), c.counts.from_them,
                            c.row.is_group ? std::string("others") : isolate_rtl(title)));
  // Only for a conversation with one person. The first count is worded by messages_count_text and
  // the later ones are bare numbers, as the first has already said what is counted.
  if (!c.row.is_group && !included.empty()) {
    std::string handles;
    for (std::size_t i = 0; i < included.size(); ++i) {
      if (i > 0) handles += " \u00B7 ";
      const std::uint64_t count = included[i].message_count;
      handles += fmt::format("{} ({})", shown_handle(included[i]),
                             i == 0 ? messages_count_text(count) : group_thousands(count));
    }
    pdf_label_row(layout, "Numbers and addresses", handles);
  }
  if (!left_out.empty()) pdf_label_row(layout, "Left out, as chosen", handle_counts_text(left_out));
  const ExportCounts& n = c.counts;
  pdf_label_row(layout, "Also",
                fmt::format("{} edited, {} unsent, {} reactions, {} attachments listed, {} not delivered, {} in "
                            "Recently Deleted on the iPhone{}",
                            n.edited, n.unsent, n.reactions, n.attachments, n.not_delivered, n.recently_deleted,
                            n.recently_deleted_left_out != 0
                                ? fmt::format(" ({} more left out, as chosen)", n.recently_deleted_left_out)
                                : std::string()));
  pdf_label_row(layout, "Times",
                fmt::format("each time is the iPhone's own sent or received time, shown in {} time; the zone's "
                            "abbreviation is printed with every time",
                            zone_name));
  pdf_label_row(layout, "Message IDs",
                "each message carries Apple's own ID, listed in the manifest made with this PDF, so it can be "
                "matched to the iPhone");
  add_line(layout, kStatement,
           "This record shows the transcript and PDF have not changed since they were made, and gives Apple's own ID "
           "for each message so it can be matched to the iPhone. It is not a forensic extraction and does not "
           "recover deleted messages; messages still in Recently Deleted on the iPhone are included and marked.",
           6);
}

// "Ann (you), to +44 7700 900123", "Sam (+44 7700 900123)", "Unknown sender".
std::string sender_name(const LoadedMessage& m, bool group, const std::string& you) {
  // A borrowed pointer that may be null. Without a participant, a message from the owner names no
  // recipient and a received one becomes "Unknown sender". In a group the owner's messages name no
  // recipient either, as there is no single one.
  const Participant* p = m.participant.get();
  if (m.from_me) {
    if (group || !p) return fmt::format("{} (you)", isolate_rtl(you));
    return fmt::format("{} (you), to {}", isolate_rtl(you), isolate_rtl(p->display));
  }
  if (!p) return "Unknown sender";
  if (!p->contact_name) return isolate_rtl(p->display);
  return fmt::format("{} ({})", isolate_rtl(*p->contact_name), p->display);
}

// How many bytes of the messages' text are given their fonts, and how far along one line escapes are
// undone, between two looks at the stop.
constexpr std::size_t kCharactersPerLook = std::size_t{16} << 10;
// 65,536, four times the 16,384 between looks while fonts are given.
constexpr std::size_t kUndonePerLook = std::size_t{64} << 10;

// Stops early, with the layout unfinished, when the export is told to stop.
void lay_out_messages(PdfLayout& layout, const Transcript& transcript, const ExportOptions& options,
                      const std::string& you) {
  const LoadedConversation& c = transcript.conversation;
  // Built once from the whole conversation and used for each message, so that an annotation can
  // draw on messages other than its own.
  const AnnotationContext context(c.messages, transcript.targets, transcript.zone);
  // One object is shared by all the messages' layout calls, and the loop asks it after each line
  // of text whether the stop was seen.
  LayoutStops shaping(options.stop.get(), kCharactersPerLook);
  for (const LoadedMessage& m : c.messages) {
    if (export_stopped(options, StopLook::PdfMessages)) return;
    const std::optional<UtcTime> moment = moment_of(m.date);
    // A message whose date gives no moment gets no lines at all, as its heading line could not
    // show a time.
    if (!moment) continue;
    const MessageBar bar{true, m.from_me ? kAccent : kTheirBarColour};

    std::string details = "  " + format_local_time(*moment, transcript.zone);
    if (m.service) details += fmt::format(" \u00B7 {}", *m.service);
    details += fmt::format(" \u00B7 {}", status_word(m.status));
    if (m.recently_deleted) details += " \u00B7 in Recently Deleted on the iPhone";
    // Keeping this line with the next stops a page from ending on a sender's name with the message
    // text overleaf. The 9 points before it set messages apart, against 1 point between the lines
    // of one message.
    layout_text(layout, {{kSenderName, sender_name(m, c.row.is_group, you)}, {kDetails, std::move(details)}}, bar, true,
                true, 8, 9, &shaping);

    // Each line's text is let go as soon as its runs are made, and the runs are moved, not copied:
    // a long message is held as few times over as can be.
    Annotation lines = annotate_message(context, m, options.stop.get());
    // A stopped annotation may be incomplete, so none of its lines are laid out, though the
    // sender's line already is.
    if (lines.stopped) return;
    StopPacer undoing(options.stop.get(), StopLook::Escaping, kUndonePerLook);
    for (std::string& line : lines.lines) {
      // The first byte alone decides how a line is treated. One that begins with a bracket is an
      // annotation: grey, with its quotations isolated and its direction forced left to right.
      // Others are message text, which has its escapes undone and is not forced.
      const bool annotation = line.starts_with('[');
      std::vector<StyledRun> runs;
      runs.push_back(annotation ? StyledRun{kAnnotation, isolate_quoted(line)}
                                : StyledRun{kMessageText, undo_escapes(line, &undoing)});
      // Swapping with an empty temporary gives the memory back at once, while clear() could keep
      // the capacity until the whole message is done.
      std::string().swap(line);
      // The text may be only partly unescaped at this point, so it must not reach the layout.
      if (undoing.stopped()) return;
      layout_text(layout, runs, bar, false, annotation, 8, 1, &shaping);
      if (shaping.stopped()) return;
    }
  }
}

// Lays out one short line of page furniture on its own.
PdfLine furniture_line(const std::shared_ptr<const PdfFonts>& fonts, std::vector<StyledRun> runs) {
  // A layout of its own keeps the header and footer out of the document's lines and out of its
  // count of characters without a font. Only the first line is taken, so the runs must give at
  // least one.
  PdfLayout layout{{}, fonts, 0};
  layout_text(layout, runs, {}, false, true, 0, 0);
  return std::move(layout.lines.front());
}

}  // namespace

std::string handle_counts_text(const std::vector<HandleShare>& shares) {
  std::vector<std::string> items;
  for (const HandleShare& share : shares)
    items.push_back(fmt::format("{} ({})", shown_handle(share), messages_count_text(share.message_count)));
  return join_list(items);
}

// Isolates the text between each opening quotation mark and the first closing one after it,
// leaving the marks and everything else as they are. In [A “b” c “d] only b is isolated, because
// the second opening mark has no partner and the rest is copied unchanged.
std::string isolate_quoted(std::string_view line) {
  std::string out;
  while (true) {
    const std::size_t open = line.find(kOpeningQuote);
    // Without an opening mark the closing position is npos as well, so the one test below covers
    // both a missing opening and a missing closing mark.
    const std::size_t close =
        open == std::string_view::npos ? open : line.find(kClosingQuote, open + kOpeningQuote.size());
    if (close == std::string_view::npos) break;
    const std::size_t inside = open + kOpeningQuote.size();
    out += line.substr(0, inside);
    out += isolate_rtl(line.substr(inside, close - inside));
    out += kClosingQuote;
    // The part just copied is cut from the view, so each round starts on new text and the loop
    // ends.
    line.remove_prefix(close + kClosingQuote.size());
  }
  out += line;
  return out;
}

void pdf_label_row(PdfLayout& layout, std::string_view label, std::string_view value) {
  add_block(layout, {{kLabel, fmt::format("{}: ", label)}, {kValue, std::string(value)}}, 1.5f);
}

PdfLayout lay_out_pdf_transcript(std::shared_ptr<const PdfFonts> fonts, const Transcript& transcript,
                                 const ExportOptions& options, const Store& store, const OutputFile& text_file,
                                 const UtcTime& made_at) {
  std::string you = single_line(options.your_name);
  // An empty name would leave a gap in the record's message counts and before "(you)" on each sent
  // message.
  if (you.empty()) you = "You";

  PdfLayout layout{{}, fonts, 0};
  lay_out_first_page(layout, transcript, options, store, text_file, made_at, you);
  // An index and not an iterator, because the messages added next can make the vector reallocate.
  const std::size_t notice_at = layout.lines.size();
  add_line(layout, kHeading, "Messages", 14, true);
  lay_out_messages(layout, transcript, options, you);

  // Only now is it known whether any character had no font; the notice goes after the statement.
  if (layout.uncovered != 0) {
    // The notice is laid out separately, since layout_text adds to the end and these lines belong
    // before the "Messages" heading. They go in before the lines are paginated, so the placements'
    // indexes already count them.
    PdfLayout notice{{}, fonts, 0};
    add_line(notice,
             kNotice,
             fmt::format("{} characters are in scripts this PDF does not include and show as empty boxes. The "
                         "transcript file has every character exactly.",
                         layout.uncovered),
             6);
    layout.lines.insert(layout.lines.begin() + static_cast<std::ptrdiff_t>(notice_at),
                        std::make_move_iterator(notice.lines.begin()), std::make_move_iterator(notice.lines.end()));
  }
  return layout;
}

PdfPages paginate_pdf(const std::vector<PdfLine>& lines) {
  // Starts with one page, so a document without lines still gives one empty page.
  PdfPages pages(1);
  float used = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const PdfLine& line = lines[i];
    float need = line.space_before + line.height;
    // Looks one line ahead. With 40 points left, a heading needing 14 + 15 and a next line needing
    // 1.5 + 11 come to 41.5, so the heading moves to the new page although it would fit by itself.
    if (line.keep_with_next && i + 1 < lines.size()) need += lines[i + 1].space_before + lines[i + 1].height;
    // The test for an empty page lets a line taller than the page be placed anyway; without it
    // such a line would leave a blank page before it.
    if (used + need > kPdfContentHeight && !pages.back().empty()) {
      pages.emplace_back();
      used = 0;
    }
    // Space before a line is dropped at the top of a page, so that each page's text begins at the
    // same height.
    const float y = pages.back().empty() ? used : used + line.space_before;
    pages.back().push_back({y, i});
    used = y + line.height;
  }
  return pages;
}

// Draws in the order header, rule, lines, footer, and returns at the first error with the page
// partly drawn. The number is printed as given, so the caller counts pages from 1.
tarnik::Expected<void, MessagesError> draw_pdf_page(PdfPage& page, const std::shared_ptr<const PdfFonts>& fonts,
                                                    const std::vector<PdfLine>& lines,
                                                    const std::vector<PdfLinePlacement>& placements,
                                                    std::size_t number, std::size_t count, const std::string& title) {
  const PdfFonts& set = *fonts;
  const PdfLine header = furniture_line(fonts, {{kProductName, "Tarnik Import"},
                                                {kHeaderTitle, fmt::format("  \u00B7  {}", isolate_rtl(title))}});
  TRY_VOID(draw_pdf_line(page, set, header, kLeft, kTextAreaWidth, kHeaderBaseline));
  TRY_VOID(page.fill_rect(kLeft, kRuleTop, kTextAreaWidth, kRuleHeight, kRuleColour));

  for (const PdfLinePlacement& placed : placements) {
    const PdfLine& line = lines[placed.line];
    const float top = kPdfContentTop + placed.y;
    if (line.bar.shown) TRY_VOID(page.fill_rect(kLeft, top - 1, 2, line.height + 1.5f, line.bar.colour));
    TRY_VOID(draw_pdf_line(page, set, line, kLeft + line.indent, kTextAreaWidth - line.indent,
                           top + kBaselineFactor * line.height));
  }

  const PdfLine footer = furniture_line(fonts, {{kFooter, fmt::format("Page {} of {}", number, count)}});
  // Set against the right edge by its own width: a footer 40 points wide starts at 505.28 and ends
  // at 545.28.
  TRY_VOID(draw_pdf_line(page, set, footer, kRight - footer.width, footer.width, kFooterBaseline));
  return {};
}

}  // namespace tarnik::transcript
