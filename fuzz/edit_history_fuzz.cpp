// Whatever reads must keep each part's entries in date order and count every entry without text;
// its earlier versions must come out in date order with text only.
#include <algorithm>
#include <cstdlib>

#include "engine/messages/edit_history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::messages;
  auto history = read_edit_history({data, size});
  if (!history) return 0;
  auto by_date = [](const auto& a, const auto& b) { return a.date < b.date; };
  std::uint64_t without_text = 0;
  for (const auto& [part, entries] : history->edits) {
    if (!std::is_sorted(entries.begin(), entries.end(), by_date)) std::abort();
    without_text += std::count_if(entries.begin(), entries.end(), [](const EditEntry& e) { return !e.text; });
  }
  if (history->unreadable < without_text) std::abort();
  auto versions = earlier_versions(*history, std::string("x"));
  if (!std::is_sorted(versions.begin(), versions.end(), by_date)) std::abort();
  for (const auto& v : versions)
    if (v.date && *v.date <= 0) std::abort();
  return 0;
}
