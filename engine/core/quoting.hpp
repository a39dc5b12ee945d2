// The double-quoted form in which a debug or diagnostic form shows a text inside it: the device
// side's errors and a phone's storage list, a backup's open errors, a handle's grouping key.
//
// Between two quotes, each character stands as itself except: `"` as \", `\` as \\, line feed \n,
// carriage return \r, tab \t, and every other control character (U+0000-U+001F, U+007F-U+009F) as
// \u{..} with its code point in lowercase hexadecimal, without leading zeros ("\u{1b}"). Bytes that
// are not UTF-8 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tarnik::core {

std::string quoted_text(std::string_view text);

}  // namespace tarnik::core
