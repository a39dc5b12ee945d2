// A whole phone, simulated, for end-to-end tests: a usbmuxd daemon listening on a Unix socket path or a
// loopback TCP port, the phones attached to it, each phone's lockdown service and its backup service.
//
// usbmuxd packets (both ways; header words little-endian):
//   offset 0  u32 length (16 + body)   4  u32 version (1)   8  u32 message (8)   12  u32 tag
//   offset 16 body: a property-list dictionary (XML or binary); answers are XML and echo the tag.
// Requests served: ListDevices, ReadBUID, ReadPairRecord, SavePairRecord, DeletePairRecord, Connect.
// A refusal is {MessageType "Result", Number n}: 1 bad command, 2 bad device (or no such record),
// 3 connection refused, 6 bad version. A Connect's PortNumber carries the port with its two bytes
// swapped; after Number 0 the same socket is the stream to that port of the phone.
//
// Lockdown (port 62078) and the started services speak lockdown messages: a big-endian u32 length,
// then a property-list dictionary. After StartSession the lockdown conversation runs in TLS, the
// phone presenting the device certificate made at pairing under the key it keeps, and checking that
// the host's certificate is signed by the root of the record it knows for that host ID.
//
// Each connection is served by a thread of its own with blocking sockets; the simulator ends every
// connection and joins every thread when it is destroyed. Everything a test sets or reads goes
// through the simulator's lock, so tests may change a phone while a client talks to it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/plist/value.hpp"
#include "tests/support/scripted_phone.hpp"

namespace tarnik::phone_sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kLockdownPort = 62078;
inline constexpr char kBackupService[] = "com.apple.mobilebackup2";

// One usbmuxd Connect refusal code.
enum class ConnectRefusal : std::int64_t { BadCommand = 1, BadDevice = 2, ConnectionRefused = 3, BadVersion = 6 };

// How a phone answers the n-th Pair request: the errors listed first, one per request, then
// `outcome` for every further request: accepted when empty, else the error named.
struct PairBehaviour {
  std::deque<std::string> errors_first;  // e.g. three "PairingDialogResponsePending"
  std::optional<std::string> outcome;    // e.g. "UserDeniedPairing"; none: accepted
  std::optional<Bytes> escrow_bag = Bytes{0xE5, 0xC2, 0x00, 0x01};
};

// What the phone is and how it behaves; changed through PhoneSim::with_phone while it is attached.
struct PhoneSpec {
  std::string udid;
  bool network = false;  // listed as a "Network" device (IPv4 address below)
  std::array<std::uint8_t, 4> ipv4{192, 168, 7, 20};
  core::plist::Dictionary values;                          // GetValue without a domain, by key
  std::map<std::string, core::plist::Dictionary> domains;  // GetValue with a domain
  std::map<std::string, std::string> value_errors;         // GetValue of a key answered with this error
  PairBehaviour pairing;
  std::optional<std::string> unpair_error;       // Unpair answered with this error
  bool service_tls = false;                      // StartService asks for TLS on the backup service
  std::optional<ConnectRefusal> refuse_connect;  // every Connect to this phone is refused so
  bool tls_foreign_key = false;                  // TLS under a key other than the record's
  std::optional<std::string> start_service_error;
  // The backup service: each connection to it plays the next script (none left: it closes at once).
  std::deque<test_support::PhoneScript> backup_scripts;
  bool capture_backup = false;  // keep every byte the backup service sends (small backups only)

  // Faults on demand. (The backup service's own faults are steps of its scripts: cuts at any byte,
  // raw frames, error and cut records, any names, lengths and percents.)
  std::map<std::string, Bytes> lockdown_raw_answers;  // a request of this name answered with these bytes as they are
  std::optional<std::string> silent_from;             // from a request of this name on, nothing is answered
  // The cable comes out once the phone has sent this many more bytes of lockdown messages and
  // service streams (TLS handshakes are not counted): the phone is detached and every connection
  // to it cut, mid-message if need be.
  std::optional<std::uint64_t> cable_out_after;
};

// A phone with the given UDID and every other setting at its default; listed as a network device
// when `network`.
PhoneSpec phone_spec(std::string udid, bool network = false);

// What one phone received.
struct PhoneLog {
  std::vector<core::plist::Dictionary> lockdown_requests;  // in order, session ones included
  std::vector<std::string> tls_failures;                   // why a session's TLS was refused
  std::vector<test_support::PhoneTranscript> backups;      // one per backup-service connection
  std::vector<Bytes> backup_captures;                      // what the backup service sent, when captured
  std::vector<std::string> paired_hosts;                   // host IDs accepted by Pair, in order
};

// The stored form of a pair record, as a phone paired earlier with a host would have given it.
struct MadeRecord {
  Bytes xml;  // the record's property list, as usbmuxd stores it
  std::string host_id;
  std::string system_buid;
  std::string host_key_pem, host_certificate_pem, root_certificate_pem, device_certificate_pem;
};

class PhoneSim {
 public:
  // Listens on a fresh Unix socket at `path` (a stale file there is replaced).
  static std::unique_ptr<PhoneSim> on_unix_socket(const std::filesystem::path& path);
  // Listens on 127.0.0.1 at `port` (0: any free port; port() tells which).
  static std::unique_ptr<PhoneSim> on_loopback(std::uint16_t port = 0);
  ~PhoneSim();
  PhoneSim(const PhoneSim&) = delete;
  PhoneSim& operator=(const PhoneSim&) = delete;

  // Where it listens: the socket path (empty on TCP) or the TCP port (0 on a Unix socket).
  const std::filesystem::path& socket_path() const { return path_; }
  std::uint16_t port() const { return port_; }
  // "unix:PATH" or "tcp:127.0.0.1:PORT".
  std::string address() const;

  // Attaches a phone and gives its new device id (a new one every time, never reused).
  std::uint32_t attach(PhoneSpec spec);
  // Detaches it: it leaves the list and refuses further Connects; connections to it are cut.
  void detach(std::uint32_t device_id);
  // Runs `change` on the attached phone's spec under the lock.
  void with_phone(std::uint32_t device_id, const std::function<void(PhoneSpec&)>& change);
  PhoneLog log(std::uint32_t device_id) const;
  // The log once `count` backup-service connections have ended (their scripts played and the host
  // gone), waiting up to 20 s for them.
  PhoneLog log_after_backups(std::uint32_t device_id, std::size_t count) const;

  // The phone's own public key as it gives it for DevicePublicKey ("RSA PUBLIC KEY" PEM).
  std::string device_public_key(std::uint32_t device_id) const;
  // Makes a pairing with a new host key, as if the phone had trusted that host earlier, stores the
  // record in usbmuxd under the phone's UDID and returns it.
  MadeRecord trust_new_host(std::uint32_t device_id, std::string host_id);

  // usbmuxd's own state.
  std::string buid() const;
  void set_buid(std::string buid);
  std::optional<Bytes> pair_record(const std::string& udid) const;
  void set_pair_record(const std::string& udid, Bytes record);
  std::vector<core::plist::Dictionary> usbmuxd_requests() const;
  // Every request of this MessageType is answered with `packet` as it is, header included (an empty
  // packet: answered normally again).
  void set_usbmuxd_raw_answer(std::string message_type, Bytes packet);

  struct Phone;
  struct Connection;

 private:
  PhoneSim(int listener, std::filesystem::path path, std::uint16_t port);
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  Phone& phone(std::uint32_t device_id) const;
  void detach_locked(std::uint32_t device_id);

  friend struct Serving;
  friend class CableLink;
  mutable std::mutex mutex_;
  mutable std::condition_variable backup_ended_;
  int listener_ = -1;
  std::filesystem::path path_;
  std::uint16_t port_ = 0;
  std::uint32_t next_device_id_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Phone>> phones_;
  std::map<std::string, Bytes> records_;
  std::string buid_ = "5E5E5E5E-0B1D-4A11-9C3E-3C0FFEE0CAFE";
  std::vector<core::plist::Dictionary> usbmuxd_requests_;
  std::map<std::string, Bytes> usbmuxd_raw_answers_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace tarnik::phone_sim
