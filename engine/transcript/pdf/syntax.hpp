// Numbers, strings and names as PDF syntax writes them, shared by the content streams and the font
// objects of the PDF writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/transcript/pdf/qpdf.hpp"

namespace tarnik::transcript::pdf_syntax {

using Object = QPDFObjectHandle;

// A real number as content streams write it: at most `decimals` places, no exponent, no trailing
// zeros. PDF has no infinities or NaN; such a value is written as 0.
std::string number(double value, int decimals = 3);
// The UTF-16BE code units of UTF-8 text as hexadecimal digits; an invalid sequence reads as U+FFFD.
void append_utf16be_hex(std::string& out, std::string_view text);
Object name(std::string_view text);

}  // namespace tarnik::transcript::pdf_syntax
