/*
 * Simulates usbmuxd on a listening socket and, behind it, lockdown and a backup service for the
 * attached phones. An accept thread gives each client connection its own thread. There the socket
 * first speaks usbmuxd, and a successful Connect turns that same socket into a lockdown or backup
 * stream. A host has to be paired or trusted before StartSession, needs the TLS session for
 * StartService, and then opens a second connection to the port it was given. Phones, pair records,
 * scripts and logs are shared under one mutex, which is released before a thread waits for the
 * client.
 */
#include "tools/phone-sim/phone_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/core/plist/plist.hpp"
#include "tools/phone-sim/sim_crypto.hpp"

namespace tarnik::phone_sim {

using core::plist::Dictionary;
using core::plist::Value;

namespace {

constexpr std::uint32_t kMaxPacket = 16 * 1024 * 1024;  // usbmuxd and lockdown alike, header included

// Reads byte by byte, so neither the machine's byte order nor the pointer's alignment matters: 10
// 00 00 00 gives 16. Four bytes must be readable at the pointer.
std::uint32_t get_le32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}
void put_le32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Lockdown lengths arrive high byte first, the reverse of usbmuxd's: 00 00 01 2C gives 300.
std::uint32_t get_be32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// A stream may hand over fewer bytes than asked for, so this loops until the buffer is full. End
// of stream and an error both give false, possibly with part of the buffer written; a size of 0
// succeeds without reading.
bool read_exact(test_support::PhoneLink& link, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    long n = link.receive(out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Repeats after a short send. CableLink relies on this: it shortens the send that reaches the
// cable's limit, and the next round then gets -1 and makes this return false.
bool write_all(test_support::PhoneLink& link, const Bytes& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    long n = link.send(bytes.data() + at, bytes.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Keeps a copy of everything sent through another link.
class CapturingLink final : public test_support::PhoneLink {
 public:
  // Both references are kept, so the inner link and the byte buffer must outlive this object.
  CapturingLink(test_support::PhoneLink& inner, Bytes& sent) : inner_(inner), sent_(sent) {}
  long send(const std::uint8_t* bytes, std::size_t size) override {
    long n = inner_.send(bytes, size);
    // Records only what the inner link accepted, so a send cut short by the cable leaves no unsent
    // bytes in the capture.
    if (n > 0) sent_.insert(sent_.end(), bytes, bytes + n);
    return n;
  }
  long receive(std::uint8_t* out, std::size_t size) override { return inner_.receive(out, size); }
  void end_writing() override { inner_.end_writing(); }

 private:
  test_support::PhoneLink& inner_;
  Bytes& sent_;
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A dictionary that XML cannot carry throws. On a connection's thread serve() catches that and
// closes the socket; from trust_new_host it reaches the caller.
Bytes xml_bytes(const Dictionary& dictionary) {
  auto xml = core::plist::write_xml(Value(dictionary));
  if (!xml) throw std::logic_error("phone simulator: an answer XML cannot carry: " + xml.error().text());
  return bytes_of(*xml);
}

Dictionary dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Dictionary out;
  for (const auto& [key, value] : entries) out.set(key, value);
  return out;
}

// Gives null both for a missing key and for a value that is not a string, so callers handle the
// two alike.
const std::string* string_at(const Dictionary& d, std::string_view key) {
  const Value* value = d.find(key);
  return value ? value->string() : nullptr;
}

// A socket address as the daemon lists a network device: length 16, family 2, port 0, the address.
Bytes network_address(const std::array<std::uint8_t, 4>& ipv4) {
  Bytes out(152, 0);
  out[0] = 16;
  out[1] = AF_INET;
  std::copy(ipv4.begin(), ipv4.end(), out.begin() + 4);
  return out;
}

}  // namespace

// What the phone keeps of a host it trusts. start_tls checks the host's own certificate against
// the root.
struct PairedHost {
  Bytes root_der;
  Bytes device_der;  // the certificate the host made for the phone's key, presented in TLS
};

// Held by shared_ptr, so a serving thread can go on using the phone it was connected to. Its
// changing fields are read and written under the simulator's mutex.
struct PhoneSim::Phone {
  std::uint32_t device_id = 0;
  PhoneSpec spec;
  PhoneLog log;
  KeyPtr key;
  std::string public_pem;
  // Detaching clears this flag but leaves the phone in the map, so its log can still be read by
  // device id.
  bool attached = true;
  // By host ID. Pair and trust_new_host add entries, Unpair removes them, and StartSession refuses
  // an ID that is not here.
  std::map<std::string, PairedHost> hosts;
  std::map<std::uint16_t, std::string> service_ports;  // started backup-service port -> host ID
  // Each successful StartService takes the next number: 49152, then 49153.
  std::uint16_t next_port = 49152;
  std::uint64_t sent = 0;  // bytes sent since cable_out_after was last set
  // The limit that `sent` is counted against. When it differs from spec.cable_out_after, the limit
  // was changed and the next send starts a new count.
  std::optional<std::uint64_t> cable_limit;
};

// The phone's side of one of its connections, with the cable that can come out at any byte.
class CableLink final : public test_support::PhoneLink {
 public:
  CableLink(PhoneSim& sim, PhoneSim::Phone& phone, test_support::PhoneLink& inner)
      : sim_(sim), phone_(phone), inner_(inner) {}
  long send(const std::uint8_t* bytes, std::size_t size) override;
  // Only sending counts towards the limit. A cable that comes out shows here as the end of the
  // stream, because detaching shuts the socket down.
  long receive(std::uint8_t* out, std::size_t size) override { return inner_.receive(out, size); }
  void end_writing() override { inner_.end_writing(); }

 private:
  PhoneSim& sim_;
  PhoneSim::Phone& phone_;
  test_support::PhoneLink& inner_;
};

// Shared by the simulator's list and the serving thread. The descriptor becomes -1 under the mutex
// when it is closed, so that nobody later shuts down a number the system has given to another
// socket.
struct PhoneSim::Connection {
  int fd = -1;
  std::uint32_t device_id = 0;  // the phone it was connected to (0: still usbmuxd)
};

// Counts bytes over all of the phone's connections. With a limit of 100 and 90 already sent, a
// send of 30 passes on 10; the next call finds no room, detaches the phone and returns -1. Under
// TLS this link sits above the encryption, so it counts plain bytes and leaves out the handshake.
long CableLink::send(const std::uint8_t* bytes, std::size_t size) {
  std::size_t allowed = size;
  {
    std::lock_guard lock(sim_.mutex_);
    if (phone_.cable_limit != phone_.spec.cable_out_after) {
      phone_.cable_limit = phone_.spec.cable_out_after;
      phone_.sent = 0;
    }
    if (!phone_.attached) return -1;
    if (phone_.cable_limit) {
      // Taking the smaller of the two first keeps the unsigned subtraction from wrapping round if
      // `sent` is past the limit: limit 100 with 120 sent gives 0.
      std::uint64_t room = *phone_.cable_limit - std::min(*phone_.cable_limit, phone_.sent);
      if (room == 0) {
        // The mutex is already held here, so this must be the locked variant; detach() would try
        // to take it again.
        sim_.detach_locked(phone_.device_id);
        return -1;
      }
      allowed = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    }
  }
  // Sent without the mutex, since a slow client could block this call and would then hold up every
  // other connection.
  long n = inner_.send(bytes, allowed);
  if (n > 0) {
    std::lock_guard lock(sim_.mutex_);
    phone_.sent += static_cast<std::uint64_t>(n);
  }
  return n;
}

// One connection's service, run on its own thread; everything shared goes through sim.mutex_.
struct Serving {
  // A plain reference is enough because the simulator's destructor joins the serving threads
  // before its members go.
  PhoneSim& sim;
  std::shared_ptr<PhoneSim::Connection> connection;

  void usbmuxd();
  // The last three parameters are outputs, set only when a Connect succeeds.
  Dictionary answer_usbmuxd(const Dictionary& request, std::uint32_t version, bool& connected, std::uint16_t& port,
                            std::shared_ptr<PhoneSim::Phone>& phone);
  void lockdown(const std::shared_ptr<PhoneSim::Phone>& phone);
  void backup_service(const std::shared_ptr<PhoneSim::Phone>& phone, const std::string& host_id);
  std::unique_ptr<TlsServer> start_tls(const std::shared_ptr<PhoneSim::Phone>& phone, const std::string& host_id);
  Dictionary get_value(PhoneSim::Phone& phone, const Dictionary& request);
  Dictionary pair(PhoneSim::Phone& phone, const Dictionary& request);
};

namespace {

// Number 0 means success; refusals carry a ConnectRefusal value.
Dictionary result(std::int64_t number) { return dict({{"MessageType", "Result"}, {"Number", number}}); }

Dictionary lockdown_error(const std::string& request, const std::string& error) {
  return dict({{"Request", request}, {"Error", error}});
}

}  // namespace

// Answers packets until the client leaves, a length is out of range, or a Connect succeeds. After
// that the socket belongs to lockdown or the backup service and does not come back to this loop.
void Serving::usbmuxd() {
  test_support::SocketLink link(connection->fd);
  for (;;) {
    std::uint8_t head[16];
    if (!read_exact(link, head, sizeof head)) return;
    std::uint32_t length = get_le32(head), version = get_le32(head + 4), tag = get_le32(head + 12);
    // The length includes the 16-byte header, so a packet of 100 has a body of 84. Without the
    // lower bound, length - 16 would wrap round to a huge size.
    if (length < 16 || length > kMaxPacket) return;
    Bytes body(length - 16);
    if (!read_exact(link, body.data(), body.size())) return;
    auto parsed = core::plist::read(body);
    // A body that is not a property list dictionary becomes an empty request. It is still logged,
    // and then refused as a bad command for want of a MessageType.
    Dictionary request = parsed && parsed->dictionary() ? *parsed->dictionary() : Dictionary();
    std::optional<Bytes> raw;
    {
      std::lock_guard lock(sim.mutex_);
      // Logged before the answer goes out, so a client that has its answer can count on finding
      // the request in the log.
      sim.usbmuxd_requests_.push_back(request);
      const std::string* type = string_at(request, "MessageType");
      auto found = type ? sim.usbmuxd_raw_answers_.find(*type) : sim.usbmuxd_raw_answers_.end();
      // Copied under the lock, so the stored answer may be replaced while this one is being
      // written.
      if (found != sim.usbmuxd_raw_answers_.end()) raw = found->second;
    }
    if (raw) {
      // A raw answer is the whole packet, header included, and takes the place of the request's
      // effect: a raw answer to Connect leaves the connection in usbmuxd.
      if (!write_all(link, *raw)) return;
      continue;
    }
    bool connected = false;
    std::uint16_t port = 0;
    std::shared_ptr<PhoneSim::Phone> phone;
    Bytes answer_body = xml_bytes(answer_usbmuxd(request, version, connected, port, phone));
    Bytes packet;
    put_le32(packet, static_cast<std::uint32_t>(16 + answer_body.size()));
    put_le32(packet, 1);
    put_le32(packet, 8);
    // The request's tag is returned so that the client can match the answer to it.
    put_le32(packet, tag);
    packet.insert(packet.end(), answer_body.begin(), answer_body.end());
    if (!write_all(link, packet)) return;
    // The success answer had to go out first, as the last usbmuxd packet; from here the bytes
    // belong to the phone's service.
    if (!connected) continue;
    if (port == kLockdownPort) return lockdown(phone);
    std::string host_id;
    {
      std::lock_guard lock(sim.mutex_);
      host_id = phone->service_ports.at(port);
    }
    return backup_service(phone, host_id);
  }
}

// Everything after the version and type checks runs under one lock, so a request sees and changes
// the phones and records in a single step.
Dictionary Serving::answer_usbmuxd(const Dictionary& request, std::uint32_t version, bool& connected,
                                   std::uint16_t& port, std::shared_ptr<PhoneSim::Phone>& phone) {
  if (version != 1) return result(static_cast<std::int64_t>(ConnectRefusal::BadVersion));
  const std::string* type = string_at(request, "MessageType");
  if (!type) return result(static_cast<std::int64_t>(ConnectRefusal::BadCommand));
  std::lock_guard lock(sim.mutex_);
  if (*type == "ListDevices") {
    core::plist::Array list;
    for (const auto& [id, each] : sim.phones_) {
      if (!each->attached) continue;
      Dictionary properties;
      if (each->spec.network) {
        properties = dict({{"ConnectionType", "Network"},
                           {"DeviceID", std::int64_t{id}},
                           {"EscapedFullServiceName", each->spec.udid + "._apple-mobdev2._tcp.local."},
                           {"InterfaceIndex", std::int64_t{2}},
                           {"NetworkAddress", network_address(each->spec.ipv4)},
                           {"SerialNumber", each->spec.udid}});
      } else {
        properties = dict({{"ConnectionSpeed", std::int64_t{480000000}},
                           {"ConnectionType", "USB"},
                           {"DeviceID", std::int64_t{id}},
                           {"LocationID", std::int64_t{0x01100000 + id}},
                           {"ProductID", std::int64_t{0x12A8}},
                           {"SerialNumber", each->spec.udid},
                           {"USBSerialNumber", each->spec.udid}});
      }
      list.push_back(dict({{"DeviceID", std::int64_t{id}}, {"MessageType", "Attached"}, {"Properties", properties}}));
    }
    return dict({{"DeviceList", list}});
  }
  if (*type == "ReadBUID") return dict({{"BUID", sim.buid_}});
  const std::string* record_id = string_at(request, "PairRecordID");
  if (*type == "ReadPairRecord") {
    // A request without a PairRecordID is answered like one for an unknown record.
    auto found = record_id ? sim.records_.find(*record_id) : sim.records_.end();
    if (found == sim.records_.end()) return result(static_cast<std::int64_t>(ConnectRefusal::BadDevice));
    return dict({{"PairRecordData", found->second}});
  }
  if (*type == "SavePairRecord") {
    const Value* data = request.find("PairRecordData");
    if (!record_id || !data || !data->data()) return result(static_cast<std::int64_t>(ConnectRefusal::BadCommand));
    // The bytes are stored as they came and replace an earlier record with the same ID. The
    // phone's own list of trusted hosts does not change.
    sim.records_[*record_id] = *data->data();
    return result(0);
  }
  if (*type == "DeletePairRecord") {
    if (!record_id || sim.records_.erase(*record_id) == 0)
      return result(static_cast<std::int64_t>(ConnectRefusal::BadDevice));
    return result(0);
  }
  if (*type == "Connect") {
    const Value* id = request.find("DeviceID");
    const Value* swapped = request.find("PortNumber");
    auto device_id = id ? id->unsigned_integer() : std::nullopt;
    auto port_number = swapped ? swapped->unsigned_integer() : std::nullopt;
    if (!device_id || !port_number || *port_number > 0xFFFF)
      return result(static_cast<std::int64_t>(ConnectRefusal::BadCommand));
    // Clamped, not just cast: a cast would turn 4294967297 into 1 and could reach the wrong phone.
    auto found = sim.phones_.find(static_cast<std::uint32_t>(std::min<std::uint64_t>(*device_id, UINT32_MAX)));
    if (found == sim.phones_.end() || !found->second->attached)
      return result(static_cast<std::int64_t>(ConnectRefusal::BadDevice));
    if (auto refusal = found->second->spec.refuse_connect) return result(static_cast<std::int64_t>(*refusal));
    // The client sends the port in network byte order, read as a little-endian number, so the two
    // bytes are swapped: port 49152 (0xC000) arrives as 192 (0x00C0).
    port = static_cast<std::uint16_t>((*port_number & 0xFF) << 8 | *port_number >> 8);
    if (port != kLockdownPort && !found->second->service_ports.contains(port))
      return result(static_cast<std::int64_t>(ConnectRefusal::ConnectionRefused));
    phone = found->second;
    // Set under the same lock as the attached check, so a detach either comes first and the
    // Connect is refused, or finds this connection and shuts it down.
    connection->device_id = phone->device_id;
    connected = true;
    return result(0);
  }
  return result(static_cast<std::int64_t>(ConnectRefusal::BadCommand));
}

std::unique_ptr<TlsServer> Serving::start_tls(const std::shared_ptr<PhoneSim::Phone>& phone,
                                              const std::string& host_id) {
  CertificatePtr presented, root;
  KeyPtr foreign;
  EVP_PKEY* key = nullptr;
  {
    std::lock_guard lock(sim.mutex_);
    const PairedHost& host = phone->hosts.at(host_id);
    root = read_certificate(host.root_der);
    // This bare pointer is used after the lock is released. It stays valid because the caller
    // holds the phone and `foreign` lives until the function returns.
    key = phone->key.get();
    if (phone->spec.tls_foreign_key) {
      // For testing a host that checks whom it talks to: the phone presents a certificate for a
      // new key, signed with that same key and not by the host's root.
      foreign = new_rsa_key();
      key = foreign.get();
      presented = make_certificate(key, "Device", key, nullptr);
    } else {
      presented = read_certificate(host.device_der);
    }
  }
  std::string why;
  // The handshake waits for the client, so it runs outside the lock.
  auto tls = TlsServer::accept(connection->fd, presented.get(), key, why);
  // Checks only that the root's key signed the client's certificate, not its names or dates. A
  // stored root that cannot be read counts as a refusal.
  bool refused = tls && !(root && X509_verify(tls->peer(), X509_get0_pubkey(root.get())) == 1);
  if (refused) why = "the host certificate is not signed by the record's root";
  if (!tls || refused) {
    // Logged before the host can see the session end, so a test that saw it end finds the reason.
    std::lock_guard lock(sim.mutex_);
    phone->log.tls_failures.push_back(why);
  }
  if (refused) {
    // The handshake itself has succeeded by now, so the session is ended before the object is
    // dropped. The caller then sees null, as for a failed handshake.
    tls->end_writing();
    tls.reset();
  }
  return tls;
}

// Serves length-prefixed requests, first in the clear and, after StartSession, over TLS on the
// same socket. The session's host ID is kept here because StartService ties the new port to it.
void Serving::lockdown(const std::shared_ptr<PhoneSim::Phone>& phone) {
  test_support::SocketLink plain(connection->fd);
  std::unique_ptr<TlsServer> tls;
  std::optional<std::string> session_host;
  bool silent = false;
  for (;;) {
    // Made anew for each request because the transport below changes from the plain socket to TLS
    // once a session starts.
    CableLink link(sim, *phone, tls ? static_cast<test_support::PhoneLink&>(*tls) : plain);
    std::uint8_t head[4];
    if (!read_exact(link, head, sizeof head)) return;
    // Unlike usbmuxd's, this length does not count its own four bytes.
    std::uint32_t length = get_be32(head);
    if (length > kMaxPacket) return;
    Bytes body(length);
    if (!read_exact(link, body.data(), body.size())) return;
    auto parsed = core::plist::read(body);
    Dictionary request = parsed && parsed->dictionary() ? *parsed->dictionary() : Dictionary();
    const std::string* name = string_at(request, "Request");
    std::string kind = name ? *name : std::string();
    Dictionary answer;
    bool start_session = false;
    std::optional<Bytes> raw;
    {
      std::lock_guard lock(sim.mutex_);
      PhoneSim::Phone& p = *phone;
      p.log.lockdown_requests.push_back(request);
      if (auto found = p.spec.lockdown_raw_answers.find(kind); found != p.spec.lockdown_raw_answers.end())
        raw = found->second;
      // Silence begins with the named request itself and lasts as long as the connection. It wins
      // over a raw answer, since it is tested first after the lock.
      if (p.spec.silent_from == kind) silent = true;
      if (silent || raw) {
        // Answered below, or never.
      } else if (kind == "GetValue") {
        // get_value and pair run with the mutex held and must not take it themselves.
        answer = get_value(p, request);
      } else if (kind == "Pair") {
        answer = pair(p, request);
      } else if (kind == "Unpair") {
        const Value* record = request.find("PairRecord");
        const std::string* host = record && record->dictionary() ? string_at(*record->dictionary(), "HostID") : nullptr;
        if (p.spec.unpair_error)
          answer = lockdown_error(kind, *p.spec.unpair_error);
        else if (!host || p.hosts.erase(*host) == 0)
          answer = lockdown_error(kind, "InvalidHostID");
        else
          answer = dict({{"Request", kind}});
      } else if (kind == "StartSession") {
        const std::string* host = string_at(request, "HostID");
        if (!host || !p.hosts.contains(*host)) {
          answer = lockdown_error(kind, "InvalidHostID");
        } else {
          // Only prepares the session. This answer still has to travel in the clear, so the
          // handshake waits until it has been written.
          answer = dict({{"Request", kind}, {"EnableSessionSSL", true}, {"SessionID", "5E55-10N-" + *host}});
          session_host = *host;
          start_session = true;
        }
      } else if (kind == "StartService") {
        const std::string* service = string_at(request, "Service");
        // The order of the tests decides the error: without a session the answer is
        // SessionInactive, even when the test has set another error or the service is unknown.
        if (!tls || !session_host)
          answer = lockdown_error(kind, "SessionInactive");
        else if (p.spec.start_service_error)
          answer = lockdown_error(kind, *p.spec.start_service_error);
        else if (!service || *service != kBackupService)
          answer = lockdown_error(kind, "InvalidService");
        else {
          std::uint16_t port = p.next_port++;
          // Remembers which host started the service, so that the later connection to this port
          // runs TLS with that host's certificates.
          p.service_ports[port] = *session_host;
          answer = dict({{"Request", kind}, {"Service", *service}, {"Port", std::int64_t{port}}});
          // backup_service reads the same setting when the host connects, so it should not change
          // between this answer and that connection.
          if (p.spec.service_tls) answer.set("EnableServiceSSL", true);
        }
      } else {
        answer = lockdown_error(kind, name ? "InvalidRequest" : "MalformedCommand");
      }
    }
    if (silent) continue;  // whatever the host sends from now on is read and never answered
    if (raw) {
      // Written without a length prefix, so the raw bytes must bring their own. The request has no
      // other effect: a raw answer to StartSession starts no TLS.
      if (!write_all(link, *raw)) return;
      continue;
    }
    Bytes text = xml_bytes(answer);
    Bytes frame{static_cast<std::uint8_t>(text.size() >> 24), static_cast<std::uint8_t>(text.size() >> 16),
                static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
    frame.insert(frame.end(), text.begin(), text.end());
    if (!write_all(link, frame)) return;
    if (start_session) {
      // Both sides switch to TLS right after the answer. If the handshake fails there is no way
      // back to plain requests, so the connection ends.
      tls = start_tls(phone, *session_host);
      if (!tls) return;
    }
  }
}

// The answer repeats the Domain and Key that were asked for, also when it carries an error. An
// error set for a key is looked up by key alone, so it applies in every domain and hides a value
// that exists.
Dictionary Serving::get_value(PhoneSim::Phone& phone, const Dictionary& request) {
  const std::string* key = string_at(request, "Key");
  const std::string* domain = string_at(request, "Domain");
  Dictionary answer = dict({{"Request", "GetValue"}});
  if (domain) answer.set("Domain", *domain);
  if (key) answer.set("Key", *key);
  if (key) {
    auto error = phone.spec.value_errors.find(*key);
    if (error != phone.spec.value_errors.end()) {
      answer.set("Error", error->second);
      return answer;
    }
  }
  const Dictionary* source = &phone.spec.values;
  if (domain) {
    auto found = phone.spec.domains.find(*domain);
    if (found == phone.spec.domains.end()) {
      answer.set("Error", "MissingValue");
      return answer;
    }
    source = &found->second;
  }
  // Without a key the host gets the whole dictionary of the domain, or the general values when it
  // named no domain.
  if (!key) {
    answer.set("Value", *source);
    return answer;
  }
  const Value* value = source->find(*key);
  if (!value)
    answer.set("Error", "MissingValue");
  else
    answer.set("Value", *value);
  return answer;
}

// A malformed record is refused before the scripted behaviour is looked at, so it does not use up
// a queued error.
Dictionary Serving::pair(PhoneSim::Phone& phone, const Dictionary& request) {
  const Value* record_value = request.find("PairRecord");
  const Dictionary* record = record_value ? record_value->dictionary() : nullptr;
  const Value* device = record ? record->find("DeviceCertificate") : nullptr;
  const Value* root = record ? record->find("RootCertificate") : nullptr;
  const std::string* host_id = record ? string_at(*record, "HostID") : nullptr;
  if (!device || !device->data() || !root || !root->data() || !host_id)
    return lockdown_error("Pair", "InvalidPairRecord");
  // The device certificate must carry the phone's own key, and the root must be a certificate.
  CertificatePtr device_certificate = read_certificate(*device->data());
  CertificatePtr root_certificate = read_certificate(*root->data());
  if (!device_certificate || !root_certificate ||
      EVP_PKEY_eq(X509_get0_pubkey(device_certificate.get()), phone.key.get()) != 1)
    return lockdown_error("Pair", "InvalidPairRecord");
  PairBehaviour& behaviour = phone.spec.pairing;
  // Each well-formed attempt takes one queued error: with two in the queue, the third attempt is
  // the first to reach the fixed outcome or succeed.
  if (!behaviour.errors_first.empty()) {
    std::string error = behaviour.errors_first.front();
    behaviour.errors_first.pop_front();
    return lockdown_error("Pair", error);
  }
  // Stays in place, unlike the queue, so it refuses each later attempt until the test clears it.
  if (behaviour.outcome) return lockdown_error("Pair", *behaviour.outcome);
  // Pairing again under the same host ID replaces the earlier certificates.
  phone.hosts[*host_id] =
      PairedHost{certificate_der(root_certificate.get()), certificate_der(device_certificate.get())};
  phone.log.paired_hosts.push_back(*host_id);
  Dictionary answer = dict({{"Request", "Pair"}});
  if (behaviour.escrow_bag) answer.set("EscrowBag", *behaviour.escrow_bag);
  return answer;
}

// A started backup service: TLS when the phone asked for it, then the next script of the phone.
void Serving::backup_service(const std::shared_ptr<PhoneSim::Phone>& phone, const std::string& host_id) {
  std::optional<test_support::PhoneScript> script;
  bool use_tls = false, capture = false;
  {
    std::lock_guard lock(sim.mutex_);
    use_tls = phone->spec.service_tls;
    capture = phone->spec.capture_backup;
    if (!phone->spec.backup_scripts.empty()) {
      // Taken out under the lock, so two connections cannot play the same script. It is used up
      // even if the TLS handshake below then fails.
      script = std::move(phone->spec.backup_scripts.front());
      phone->spec.backup_scripts.pop_front();
    }
  }
  // With no script left the connection just closes, and no backup is logged.
  if (!script) return;
  test_support::SocketLink plain(connection->fd);
  std::unique_ptr<TlsServer> tls;
  if (use_tls) {
    tls = start_tls(phone, host_id);
    if (!tls) return;
  }
  CableLink link(sim, *phone, tls ? static_cast<test_support::PhoneLink&>(*tls) : plain);
  Bytes sent;
  // Sits on top of the cable, which sits on TLS or the socket, so the capture holds the bytes
  // before encryption.
  CapturingLink capturing(link, sent);
  auto transcript =
      test_support::play_phone_script(*script, capture ? static_cast<test_support::PhoneLink&>(capturing) : link);
  // Transcript and capture are added under one lock, so a waiter woken by the notification finds
  // both.
  std::lock_guard lock(sim.mutex_);
  phone->log.backups.push_back(std::move(transcript));
  if (capture) phone->log.backup_captures.push_back(std::move(sent));
  sim.backup_ended_.notify_all();
}

// The simulator itself.

PhoneSpec phone_spec(std::string udid, bool network) {
  // Sets only the identity; attach fills in the usual lockdown values that are left out.
  PhoneSpec spec;
  spec.udid = std::move(udid);
  spec.network = network;
  return spec;
}

// A socket file left by an earlier run would make bind fail, so whatever is at the path is removed
// first.
std::unique_ptr<PhoneSim> PhoneSim::on_unix_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison leaves room for the terminating zero, which the zeroed address already holds.
  if (path.native().size() >= sizeof address.sun_path)
    throw std::runtime_error("phone simulator: socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("phone simulator: cannot listen on " + path.string());
  }
  return std::unique_ptr<PhoneSim>(new PhoneSim(fd, path, 0));
}

// Port 0 lets the system choose a free one; getsockname then writes the real number into the
// address, and that is what address() reports.
std::unique_ptr<PhoneSim> PhoneSim::on_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  socklen_t size = sizeof address;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("phone simulator: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return std::unique_ptr<PhoneSim>(new PhoneSim(fd, {}, ntohs(address.sin_port)));
}

PhoneSim::PhoneSim(int listener, std::filesystem::path path, std::uint16_t port)
    : listener_(listener), path_(std::move(path)), port_(port) {
  // OpenSSL writes to its socket with write(2): a client that has gone must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Started in the body, when the members are initialised, because accept_loop uses them at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting down the sockets wakes the threads blocked on them. The lock is released before
// joining, since those threads need it to finish.
PhoneSim::~PhoneSim() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    for (const auto& connection : connections_)
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
  }
  // Joined before the serving threads because it is the one that adds to threads_; afterwards the
  // list no longer changes.
  acceptor_.join();
  for (auto& thread : threads_) thread.join();
  for (const auto& connection : connections_)
    if (connection->fd >= 0) ::close(connection->fd);
  ::close(listener_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string PhoneSim::address() const {
  return path_.empty() ? "tcp:127.0.0.1:" + std::to_string(port_) : "unix:" + path_.string();
}

void PhoneSim::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // A client accepted just as the simulator stops is closed here. Adding it to the list could
    // come too late for the destructor's shutdown, and its thread would then keep the join
    // waiting.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // An interrupted call or a client that left before it was accepted does not stop the loop.
      // An error outside this list ends accepting, while open connections go on.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connections_.push_back(connection);
    // List entry and thread are added under the same lock as the stopping_ check, so the
    // destructor sees both or neither.
    threads_.emplace_back([this, connection] { serve(connection); });
  }
}

void PhoneSim::serve(std::shared_ptr<Connection> connection) {
  Serving serving{*this, connection};
  try {
    serving.usbmuxd();
  } catch (const std::exception&) {
    // A failure inside the simulator ends this connection only; the client sees the socket close.
  }
  std::lock_guard lock(mutex_);
  ::close(std::exchange(connection->fd, -1));
}

// The caller must hold the mutex. Detached phones are found too; an unknown id throws.
PhoneSim::Phone& PhoneSim::phone(std::uint32_t device_id) const {
  auto found = phones_.find(device_id);
  if (found == phones_.end()) throw std::out_of_range("phone simulator: no phone " + std::to_string(device_id));
  return *found->second;
}

std::uint32_t PhoneSim::attach(PhoneSpec spec) {
  auto phone = std::make_shared<Phone>();
  // Made before taking the lock: generating a key is slow and touches nothing shared.
  phone->key = new_rsa_key();
  phone->public_pem = rsa_public_key_pem(phone->key.get());
  Dictionary& values = spec.values;
  auto fill = [&](const char* key, Value value) {
    // A value the test gave wins, and a key set to answer with an error is left without a value.
    if (!values.contains(key) && !spec.value_errors.contains(key)) values.set(key, std::move(value));
  };
  fill("DevicePublicKey", bytes_of(phone->public_pem));
  fill("WiFiAddress", "a0:b1:c2:d3:e4:f5");
  fill("UniqueDeviceID", spec.udid);
  fill("DeviceName", "Simulated phone");
  fill("ProductType", "iPhone14,5");
  fill("ProductVersion", "17.2");
  fill("TimeZone", "Europe/Berlin");
  // `values` refers into spec, so the defaults must be in place before it is moved away.
  phone->spec = std::move(spec);
  std::lock_guard lock(mutex_);
  phone->device_id = next_device_id_++;
  phones_[phone->device_id] = phone;
  return phone->device_id;
}

void PhoneSim::detach(std::uint32_t device_id) {
  std::lock_guard lock(mutex_);
  detach_locked(device_id);
}

// The caller must hold the mutex. Sockets are shut down, not closed: the serving thread still owns
// the descriptor, sees its read end, and closes it in serve(). Connections still speaking usbmuxd
// stay open.
void PhoneSim::detach_locked(std::uint32_t device_id) {
  phone(device_id).attached = false;
  for (const auto& connection : connections_)
    if (connection->device_id == device_id && connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
}

void PhoneSim::with_phone(std::uint32_t device_id, const std::function<void(PhoneSpec&)>& change) {
  std::lock_guard lock(mutex_);
  // The callback runs with the mutex held, so it must not call the simulator's own methods, which
  // take it too.
  change(phone(device_id).spec);
}

PhoneLog PhoneSim::log(std::uint32_t device_id) const {
  std::lock_guard lock(mutex_);
  return phone(device_id).log;
}

PhoneLog PhoneSim::log_after_backups(std::uint32_t device_id, std::size_t count) const {
  std::unique_lock lock(mutex_);
  const Phone& p = phone(device_id);
  // Waiting releases the mutex so that backup_service can add its entry. After 20 seconds the log
  // is returned as it is, so the caller has to check how many backups it holds.
  backup_ended_.wait_for(lock, std::chrono::seconds(20), [&] { return p.log.backups.size() >= count; });
  return p.log;
}

std::string PhoneSim::device_public_key(std::uint32_t device_id) const {
  std::lock_guard lock(mutex_);
  return phone(device_id).public_pem;
}

// Does what a finished pairing would leave behind, without a Pair request: the phone trusts the
// host, and the daemon holds the record under the phone's UDID.
MadeRecord PhoneSim::trust_new_host(std::uint32_t device_id, std::string host_id) {
  KeyPtr root_key = new_rsa_key();
  CertificatePtr root = make_certificate(root_key.get(), "Root", root_key.get(), nullptr);
  std::lock_guard lock(mutex_);
  Phone& p = phone(device_id);
  // Certifies the phone's own key, signed by the new root, so the phone can present it with the
  // key it already has.
  CertificatePtr device = make_certificate(p.key.get(), "Device", root_key.get(), root.get());
  MadeRecord made;
  made.host_id = std::move(host_id);
  made.system_buid = buid_;
  made.host_key_pem = private_key_pem(root_key.get());
  // One self-signed certificate and key serve as both root and host. The host's certificate
  // therefore passes the signature check in start_tls.
  made.root_certificate_pem = made.host_certificate_pem = certificate_pem(root.get());
  made.device_certificate_pem = certificate_pem(device.get());
  const Value* wifi = p.spec.values.find("WiFiAddress");
  Dictionary record = dict({{"DeviceCertificate", bytes_of(made.device_certificate_pem)},
                            {"HostPrivateKey", bytes_of(made.host_key_pem)},
                            {"HostCertificate", bytes_of(made.host_certificate_pem)},
                            {"RootPrivateKey", bytes_of(made.host_key_pem)},
                            {"RootCertificate", bytes_of(made.root_certificate_pem)},
                            {"SystemBUID", made.system_buid},
                            {"HostID", made.host_id}});
  if (p.spec.pairing.escrow_bag) record.set("EscrowBag", *p.spec.pairing.escrow_bag);
  record.set("WiFiMACAddress", wifi && wifi->string() ? *wifi->string() : std::string("a0:b1:c2:d3:e4:f5"));
  record.set("UDID", p.spec.udid);
  made.xml = xml_bytes(record);
  // The first entry lets StartSession accept this host ID; the second lets a client fetch the
  // record with ReadPairRecord.
  p.hosts[made.host_id] = PairedHost{certificate_der(root.get()), certificate_der(device.get())};
  records_[p.spec.udid] = made.xml;
  return made;
}

std::string PhoneSim::buid() const {
  std::lock_guard lock(mutex_);
  return buid_;
}

void PhoneSim::set_buid(std::string buid) {
  std::lock_guard lock(mutex_);
  // Records made earlier keep the old value; trust_new_host puts the new one into later records.
  buid_ = std::move(buid);
}

std::optional<Bytes> PhoneSim::pair_record(const std::string& udid) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(udid);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

void PhoneSim::set_pair_record(const std::string& udid, Bytes record) {
  std::lock_guard lock(mutex_);
  // The bytes are not checked, so a test can store a damaged record. The phone's trusted hosts
  // stay as they were.
  records_[udid] = std::move(record);
}

void PhoneSim::set_usbmuxd_raw_answer(std::string message_type, Bytes packet) {
  std::lock_guard lock(mutex_);
  // An empty packet removes the override, and requests of this type get their normal answer again.
  if (packet.empty())
    usbmuxd_raw_answers_.erase(message_type);
  else
    usbmuxd_raw_answers_[std::move(message_type)] = std::move(packet);
}

std::vector<Dictionary> PhoneSim::usbmuxd_requests() const {
  std::lock_guard lock(mutex_);
  // A copy, in the order the requests were logged across all connections; unreadable ones appear
  // as empty dictionaries.
  return usbmuxd_requests_;
}

}  // namespace tarnik::phone_sim
