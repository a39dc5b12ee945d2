/*
 * Builds the phone's side of a backup conversation as a PhoneScript. Each step appends the
 * messages the phone sends and the host answers it expects, then returns the same script, so the
 * order of calls is the order of play: opening, upload, final status. The upload description is
 * only read, so one can serve several scripts.
 */
#include "tools/phone-sim/backup_exchange.hpp"

#include <algorithm>
#include <span>

namespace tarnik::phone_sim {

using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;

// The message is a single plist array: the name first, then the arguments in order. Without
// arguments the array holds the name alone.
Value dl_message(std::string name, std::vector<Value> arguments) {
  Array message{Value(std::move(name))};
  for (auto& argument : arguments) message.push_back(std::move(argument));
  return Value(std::move(message));
}

namespace {

Value process_message(Dictionary entries) { return dl_message("DLMessageProcessMessage", {Value(std::move(entries))}); }

std::string prefix_of(const BackupUpload& upload) { return upload.udid + (upload.under_snapshot ? "/Snapshot/" : "/"); }

}  // namespace

// The phone speaks first, and the host's Hello has to be answered before its Backup request is
// expected. The answer settles on 2.1, the higher of the two versions the Hello must offer.
PhoneScript& open_backup(PhoneScript& script, const std::string& udid) {
  Dictionary hello;
  hello.set("MessageName", "Hello");
  hello.set("SupportedProtocolVersions", Array{Value(2.0), Value(2.1)});
  Dictionary response;
  response.set("MessageName", "Response");
  response.set("ErrorCode", std::int64_t{0});
  response.set("ProtocolVersion", 2.1);
  Dictionary backup;
  backup.set("MessageName", "Backup");
  backup.set("TargetIdentifier", udid);
  backup.set("SourceIdentifier", udid);
  return script.send(dl_message("DLMessageVersionExchange", {Value(std::int64_t{300}), Value(std::int64_t{0})}))
      .expect(dl_message("DLMessageVersionExchange", {Value("DLVersionsOk"), Value(std::int64_t{400})}))
      .send(dl_message("DLMessageDeviceReady"))
      .expect(process_message(hello))
      .send(process_message(response))
      .expect(process_message(backup));
}

PhoneScript& upload_backup(PhoneScript& script, const BackupUpload& upload) {
  const std::string prefix = prefix_of(upload);
  test_support::UploadStream stream;
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : upload.files) {
    stream.file(prefix + path);
    // With a record size of 4096, a file of 10000 bytes goes as 4096, 4096 and 1808. An empty file
    // gets no data record, just its start and end. The record size must be above zero, or the loop
    // would not advance.
    for (std::size_t at = 0; at < bytes.size(); at += upload.record_size) {
      std::size_t size = std::min<std::size_t>(upload.record_size, bytes.size() - at);
      stream.data(std::span(bytes).subspan(at, size));
    }
    stream.done();
    total += bytes.size();
  }
  for (const auto& file : upload.generated) {
    stream.file(prefix + file.path).generated(file.size, file.record_size, file.seed).done();
    total += file.size;
  }
  stream.end();
  // The stream is built before this message is queued because the message announces the total size
  // ahead of the files.
  script
      .send(dl_message("DLMessageUploadFiles",
                       {Value(Dictionary()), Value(upload.percent), Value(static_cast<std::uint64_t>(total))}))
      .send_upload(stream)
      .expect_status(0, std::nullopt, Value(Dictionary()));
  // Snapshot files are moved into place only after the host has accepted the upload:
  // "U/Snapshot/a" becomes "U/a".
  if (upload.under_snapshot) {
    Dictionary moves;
    for (const auto& [path, bytes] : upload.files) moves.set(prefix + path, upload.udid + "/" + path);
    for (const auto& file : upload.generated) moves.set(prefix + file.path, upload.udid + "/" + file.path);
    script.send(dl_message("DLMessageMoveItems", {Value(moves), Value(Dictionary()), Value(upload.percent + 40.0)}))
        .expect_status(0, std::nullopt, Value(Dictionary()));
  }
  return script;
}

PhoneScript& finish_backup(PhoneScript& script, std::int64_t code, std::optional<std::string> description) {
  Dictionary status;
  status.set("MessageName", "Response");
  status.set("ErrorCode", code);
  if (description) status.set("ErrorDescription", *description);
  return script.send(process_message(status));
}

PhoneScript& disconnect(PhoneScript& script) {
  return script.send(dl_message("DLMessageDisconnect", {Value("___EmptyParameterString___")}));
}

// Ends at the status message; a caller that wants the disconnect appends it.
PhoneScript whole_backup(const BackupUpload& upload, std::int64_t code, std::optional<std::string> description) {
  PhoneScript script;
  open_backup(script, upload.udid);
  upload_backup(script, upload);
  finish_backup(script, code, std::move(description));
  return script;
}

}  // namespace tarnik::phone_sim
