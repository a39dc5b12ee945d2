// page-phone: the simulated phone the page tests read through the command harness. One phone on a
// loopback usbmuxd port, trusting this computer already, whose backups are encrypted with the
// password "swordfish" and hold one small conversation. Its backup service plays, connection by
// connection: first a backup that sends every file and then waits (a reading that runs until it is
// stopped), then the whole backup, finished.
//
//   page-phone [--unix PATH]
//
// Listens on a loopback port, or with --unix on that socket path (as the system's usbmuxd would).
// Prints one line, its address ("tcp:127.0.0.1:<port>" or "unix:PATH") and the device id, then
// serves until its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/backup.hpp"
#include "tests/support/messages_db.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

constexpr char kUdid[] = "00008030-PAGETESTS001";
constexpr char kBackupPassword[] = "swordfish";

tarnik::phone_sim::BackupUpload encrypted_upload() {
  tarnik::test_support::MessagesDbBuilder db;
  auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
  auto chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
  db.add_message({.guid = "M1", .in_chat = chat, .text = "Hi", .handle_id = ann, .date = 100});
  db.add_message({.guid = "M2", .in_chat = chat, .text = "Hello back", .is_from_me = true, .date = 200});
  const auto backup = tarnik::test_support::build_backup(
      {{.relative_path = tarnik::test_support::kSmsDbPath, .contents = db.bytes()}}, {.password = kBackupPassword});
  tarnik::phone_sim::BackupUpload upload{.udid = kUdid, .record_size = 4096};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  return upload;
}

}  // namespace

int main(int argc, char** argv) try {
  using namespace tarnik::phone_sim;
  std::string unix_path;
  if (argc == 3 && std::string(argv[1]) == "--unix") {
    unix_path = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: page-phone [--unix PATH]\n");
    return 2;
  }
  auto sim = unix_path.empty() ? PhoneSim::on_loopback() : PhoneSim::on_unix_socket(unix_path);
  const std::uint32_t phone = sim->attach(phone_spec(kUdid));
  sim->trust_new_host(phone, "PAGE-TESTS-HOST");
  const auto upload = encrypted_upload();
  PhoneScript waits;
  open_backup(waits, kUdid);
  upload_backup(waits, upload);
  waits.expect();  // the host has nothing to send: the reading runs until it is stopped
  sim->with_phone(phone, [&](PhoneSpec& p) {
    p.backup_scripts.push_back(waits);
    p.backup_scripts.push_back(whole_backup(upload));
  });
  std::cout << sim->address() << ' ' << phone << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(nullptr);
  std::_Exit(0);
} catch (const std::exception& e) {
  std::fprintf(stderr, "page-phone: %s\n", e.what());
  return 1;
}
