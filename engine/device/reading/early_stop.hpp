// The early stop: once every database the reading keeps has arrived whole, the creation of a file
// that is not a database ends the backup from this side, so the phone's remaining files are not
// waited for. The databases are the messages database always and the contacts database when the
// keep-list asks for it, each judged by the latest creation of its main file: sealed with its end
// seen on the tap, and for the messages database a header that says it is whole. The stop is
// allowed only for a reading that asks for it, is decided at most once and only while the tap is
// in step; deciding raises the signal the backup request waits on.
//
// The decision and its mark are made with the delegate's state lock held; the tap's lock is taken
// below it. The signal may be waited on from anywhere.
#pragma once

#include "engine/core/async/notification.hpp"
#include "engine/device/reading/keep_list.hpp"
#include "engine/device/reading/tap_stream.hpp"

namespace tarnik::device {

class UploadRecords;

class EarlyStopJudge {
 public:
  EarlyStopJudge(const KeepList& keep_list, bool allowed);

  // Whether the creation of a file (`entry`: its keep-list entry, null for a file not on the list)
  // stops the backup here. When it does, the stop is decided and the signal raised. Called with the
  // state lock held.
  bool stops_at(const KeepEntry* entry, const UploadRecords& records, TapState& tap);
  // Whether the stop has been decided. Called with the state lock held.
  bool decided() const { return decided_; }
  core::async::Notification& signal() { return signal_; }

 private:
  // Whether every kept database has arrived whole.
  bool early_stop_test(const UploadRecords& records) const;

  bool keeps_messages_ = false;
  bool keeps_contacts_ = false;
  bool allowed_ = false;
  bool decided_ = false;
  core::async::Notification signal_;
};

}  // namespace tarnik::device
