// The program's PDF fonts for the transcript's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/transcript/pdf/fonts.hpp"

namespace tarnik::test_support {

// The embedded fonts, loaded once for the process; the test fails where they do not load.
inline std::shared_ptr<const transcript::PdfFonts> pdf_fonts() {
  const transcript::PdfFontsResult& loaded = transcript::load_pdf_fonts();
  EXPECT_TRUE(loaded.has_value());
  return *loaded;
}

}  // namespace tarnik::test_support
