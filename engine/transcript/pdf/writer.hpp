// PdfWriter: one PDF document being written, page by page, with the embedded fonts it uses.
//
// We write the content streams and the character maps; qpdf holds the objects and serialises the
// file (strings, streams, cross-reference data). Every font is embedded as a composite font
// (Type0, Identity-H) over a subset that HarfBuzz makes of exactly the glyphs this document drew:
// TrueType outlines as CIDFontType2, CFF outlines as CIDFontType0. A character code is the glyph's
// id in the bundled font; a TrueType subset maps it to the subset's glyph through CIDToGIDMap, and
// the CFF face's own CIDs equal its glyph ids, which its subset keeps.
//
// Text copies and searches as written: each glyph's ToUnicode entry is the text of the first
// cluster it showed alone. Where that cannot tell the truth (several glyphs for one cluster, a glyph
// already mapped to other text) the cluster's glyphs are wrapped in marked content with its text as
// ActualText; left to right, neighbouring such clusters share one span. Right-to-left glyphs stay in
// drawing order, each cluster with a span of its own where it needs one: readers put a right-to-left
// word back into its reading order themselves.
//
// Text from outside reaches the file only as hexadecimal strings in content streams and character
// maps, or as string objects that qpdf writes; it never becomes PDF syntax.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/messages/chats.hpp"
#include "engine/messages/errors.hpp"
#include "engine/transcript/pdf/fonts.hpp"
#include "engine/transcript/pdf/page.hpp"

namespace tarnik::transcript {

// The document information dictionary and the catalog's language.
struct PdfDocumentInfo {
  std::string title;
  std::string creator;  // left out when empty
  std::string producer;
  std::string language;  // BCP 47, e.g. "en-GB"
  messages::UtcTime created;  // written as D:YYYYMMDDHHmmSSZ, clamped to the years 0000 to 9999
};

class PdfWriter {
 public:
  explicit PdfWriter(std::shared_ptr<const PdfFonts> fonts);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // Ends the page being drawn, if any, and starts a new page of the size in points. The page stays
  // valid until the next call or finish(). A size that is not positive and finite fails with
  // MessagesError::pdf_failed("page size").
  tarnik::Expected<PdfPage*, messages::MessagesError> add_page(float width, float height);

  // Ends the last page, subsets and embeds the fonts used and writes the whole file. Any failure is
  // MessagesError::pdf_failed with the writer's description; nothing partial is returned. Once
  // `stop` is set (it is looked at as the file is serialised) the writing ends with
  // MessagesError::stopped(). The writer cannot be used afterwards.
  tarnik::Expected<std::string, messages::MessagesError> finish(const PdfDocumentInfo& info,
                                                                const std::atomic<bool>* stop = nullptr);

 private:
  struct State;
  class Page;
  std::unique_ptr<State> state_;
};

// "D:20240105140322Z", the form of PDF dates, with the year clamped to 0000 to 9999.
std::string pdf_date(const messages::UtcTime& moment);

}  // namespace tarnik::transcript
