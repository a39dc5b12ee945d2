// Memory advice. Asks the system to back a large buffer with huge pages where it can, so that the
// first writes into fresh memory fault (and have the kernel zero) a few large pages rather than a
// great many small ones. Best effort: a system without transparent huge pages, or a range too small
// to hold one, is left as it was.
//
// Linux edition: madvise(MADV_HUGEPAGE) over the whole huge pages inside the range.
#pragma once

#include <cstddef>

namespace tarnik::core::platform {

void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace tarnik::core::platform
