// Input: a kept record's bytes. One that reads must write again and read back the same.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "engine/kept/kept_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::kept;
  // Bytes that are refused end the run; past this point every failure is a finding.
  auto read = read_kept_record(std::span(data, size));
  if (!read) return 0;
  if (read->apple_key && read->apple_key->size() != 32) std::abort();
  // This only borrows the bytes held by read, which must outlive the write. It stays empty when
  // the record has no key.
  std::optional<std::span<const std::uint8_t>> key;
  if (read->apple_key) key = read->apple_key->span();
  auto written = write_kept_record(read->record, key);
  if (!written) std::abort();
  auto again = read_kept_record(written->span());
  if (!again) std::abort();
  const KeptRecord& a = read->record;
  const KeptRecord& b = again->record;
  // Comparing has_value here is what lets the next check dereference both keys once again has one.
  if (a.read_at != b.read_at || a.reading_seconds != b.reading_seconds || a.udid != b.udid ||
      a.contacts != b.contacts || !(a.facts == b.facts) || a.trust_host_id != b.trust_host_id ||
      again->apple_key.has_value() != read->apple_key.has_value())
    std::abort();
  if (again->apple_key && !std::ranges::equal(again->apple_key->span(), read->apple_key->span())) std::abort();
  return 0;
}
