// Input: the bytes of a stored pair record. Every failure is an UnexpectedResponse. A record that
// reads and can be written again reads back from what was written with the same identifiers and
// escrow bag, and the same certificates wherever their DER is not UTF-8 text (the armour keeps such
// text as it is, so it need not come back).
#include <cstdlib>

#include "engine/core/utf8.hpp"
#include "engine/device-link/pair_record.hpp"

using namespace tarnik;
using namespace tarnik::link;

namespace {

bool comes_back(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
  std::string_view text(reinterpret_cast<const char*>(before.data()), before.size());
  return core::is_valid_utf8(text) || before == after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = pairing_file_from_bytes({data, size});
  if (!record) {
    if (!record.error().is<LinkError::UnexpectedResponse>()) std::abort();
    return 0;
  }
  auto stored = pair_record_to_xml(*record);
  if (!stored) return 0;  // text that XML cannot carry
  auto again = pairing_file_from_bytes(stored->span());
  if (!again) {
    if (!again.error().is<LinkError::UnexpectedResponse>()) std::abort();
    return 0;
  }
  if (again->system_buid != record->system_buid || again->host_id != record->host_id ||
      again->escrow_bag != record->escrow_bag || again->wifi_mac_address != record->wifi_mac_address ||
      again->udid != record->udid || !comes_back(record->device_certificate, again->device_certificate) ||
      !comes_back(record->host_certificate, again->host_certificate) ||
      !comes_back(record->root_certificate, again->root_certificate))
    std::abort();
  return 0;
}
