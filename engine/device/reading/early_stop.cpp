// The judge of the early stop.
#include "engine/device/reading/early_stop.hpp"

#include "engine/device/reading/upload_records.hpp"

namespace tarnik::device {

namespace {

// Whether the latest creation of `item`'s file arrived whole.
bool database_arrived_whole(const UploadRecords& records, std::uint8_t item) {
  const UploadRecord* latest = records.latest_of(item);
  if (!latest || latest->outcome != UploadOutcome::Sealed || !latest->end_seen) return false;
  return item != kMessagesDatabaseItem || latest->verdict == HeaderVerdict::Whole;
}

}  // namespace

EarlyStopJudge::EarlyStopJudge(const KeepList& keep_list, bool allowed) : allowed_(allowed) {
  for (const auto& [key, entry] : keep_list) {
    if (entry.kind == KeepKind::messages) keeps_messages_ = true;
    if (entry.kind == KeepKind::contacts) keeps_contacts_ = true;
  }
}

bool EarlyStopJudge::stops_at(const KeepEntry* entry, const UploadRecords& records, TapState& tap) {
  // Any file but a database's may be the sign that the databases are all in.
  if ((entry && entry->kind != KeepKind::index) || !allowed_ || decided_ || !read_tap_summary(tap).healthy ||
      !early_stop_test(records))
    return false;
  decided_ = true;
  signal_.notify();
  return true;
}

bool EarlyStopJudge::early_stop_test(const UploadRecords& records) const {
  if (keeps_messages_ && !database_arrived_whole(records, kMessagesDatabaseItem)) return false;
  if (keeps_contacts_ && !database_arrived_whole(records, kContactsDatabaseItem)) return false;
  return true;
}

}  // namespace tarnik::device
