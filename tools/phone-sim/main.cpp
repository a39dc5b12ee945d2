// phone-sim: a simulated phone behind a usbmuxd socket, for trying a client by hand or from a script.
//
//   phone-sim (--unix PATH | --tcp PORT) [--udid UDID] [--network] [--record FILE] [--host-id ID]
//             [--messages-sql FILE]
//
// Attaches one phone. With --record it also trusts a new host (host ID "PHONE-SIM-HOST" unless
// given) and writes that pair record, an XML property list, to FILE. With --messages-sql its backup
// service sends, at each of the next two backups, a whole unencrypted backup whose messages database
// is the test fixture's empty one with the SQL of FILE run over it. It prints one line, the address
// it listens on ("unix:PATH" or "tcp:127.0.0.1:PORT") followed by the device id, and serves until its
// standard input ends. Its storage is 128 GB, 41 GB of it in use.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/backup.hpp"
#include "tests/support/messages_db.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

// A whole backup holding a messages database built from a SQL text.
tarnik::test_support::PhoneScript backup_of_sql(const std::string& udid, const std::string& sql_path) {
  std::ifstream in(sql_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + sql_path);
  const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tarnik::test_support::MessagesDbBuilder db;
  db.exec(sql);
  const auto backup =
      tarnik::test_support::build_backup({{.relative_path = tarnik::test_support::kSmsDbPath, .contents = db.bytes()}});
  tarnik::phone_sim::BackupUpload upload{.udid = udid};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  return tarnik::phone_sim::whole_backup(upload);
}

}  // namespace

int main(int argc, char** argv) {
  using tarnik::phone_sim::PhoneSim;
  std::string unix_path, record_path, host_id = "PHONE-SIM-HOST", messages_sql;
  int tcp_port = -1;
  tarnik::phone_sim::PhoneSpec spec = tarnik::phone_sim::phone_spec("00008110-000A1B2C3D4E5F60");
  auto& storage = spec.domains["com.apple.disk_usage"];
  storage.set("TotalDiskCapacity", std::int64_t{128'000'000'000});
  storage.set("TotalDataCapacity", std::int64_t{119'000'000'000});
  storage.set("AmountDataAvailable", std::int64_t{78'000'000'000});
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--unix" && has_value)
      unix_path = argv[++i];
    else if (arg == "--tcp" && has_value)
      tcp_port = std::stoi(argv[++i]);
    else if (arg == "--udid" && has_value)
      spec.udid = argv[++i];
    else if (arg == "--record" && has_value)
      record_path = argv[++i];
    else if (arg == "--host-id" && has_value)
      host_id = argv[++i];
    else if (arg == "--messages-sql" && has_value)
      messages_sql = argv[++i];
    else if (arg == "--network")
      spec.network = true;
    else {
      std::cerr
          << "usage: phone-sim (--unix PATH | --tcp PORT) [--udid UDID] [--network] [--record FILE] [--host-id ID] "
             "[--messages-sql FILE]\n";
      return 2;
    }
  }
  if (unix_path.empty() == (tcp_port < 0) || tcp_port > 65535) {
    std::cerr << "phone-sim: give exactly one of --unix PATH and --tcp PORT\n";
    return 2;
  }
  try {
    auto sim = unix_path.empty() ? PhoneSim::on_loopback(static_cast<std::uint16_t>(tcp_port))
                                 : PhoneSim::on_unix_socket(unix_path);
    if (!messages_sql.empty()) {
      auto script = backup_of_sql(spec.udid, messages_sql);
      spec.backup_scripts.push_back(script);
      spec.backup_scripts.push_back(std::move(script));
    }
    std::uint32_t device_id = sim->attach(spec);
    if (!record_path.empty()) {
      auto made = sim->trust_new_host(device_id, host_id);
      std::ofstream out(record_path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(made.xml.data()), static_cast<std::streamsize>(made.xml.size()));
      if (!out.flush()) throw std::runtime_error("cannot write " + record_path);
    }
    std::cout << sim->address() << ' ' << device_id << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& failure) {
    std::cerr << "phone-sim: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
