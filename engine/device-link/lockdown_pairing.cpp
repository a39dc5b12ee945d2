/*
 * Carries out pairing and unpairing as exchanges on a lockdown connection. pair_on reads the
 * phone's values, has plan_pairing make the certificates and the request once, repeats that
 * request through ask_until_answered, and lets record_of turn the plan and the answer into a
 * PairingFile. PairPlan carries the sent record and the private key across the wait. pair and
 * unpair only open the connection and own it while pair_on or unpair_on runs.
 */
#include "engine/device-link/lockdown_pairing.hpp"

#include "engine/core/async/time.hpp"

namespace tarnik::link {
namespace {

using core::plist::Data;
using core::plist::Dictionary;
using core::plist::Value;

// Certificates and keys travel as the raw bytes of their PEM text, without a terminating zero.
Data data_of(std::string_view text) { return Data(text.begin(), text.end()); }

// The record sent with Pair: keys in the order the phone expects.
Dictionary pair_record(const Data& device_public_key, const PairingCertificates& made, const std::string& host_id,
                       const std::string& wifi_address, const std::string& system_buid) {
  Dictionary record;
  record.insert("DevicePublicKey", Value(device_public_key));
  record.insert("DeviceCertificate", Value(data_of(made.device_certificate_pem)));
  // The one root certificate made here stands in for the host's as well, so HostCertificate and
  // RootCertificate hold the same bytes.
  record.insert("HostCertificate", Value(data_of(made.root_certificate_pem)));
  record.insert("HostID", Value(host_id));
  record.insert("RootCertificate", Value(data_of(made.root_certificate_pem)));
  record.insert("RootPrivateKey", Value(data_of(made.private_key_pem.view())));
  record.insert("WiFiMACAddress", Value(wifi_address));
  record.insert("SystemBUID", Value(system_buid));
  return record;
}

// Sends `request` until the answer is something other than the phone's open trust question.
Task<Expected<Dictionary, LinkError>> ask_until_answered(DeviceConnection& connection, const Dictionary& request,
                                                         std::chrono::milliseconds pending_wait) {
  for (;;) {
    auto answer = co_await exchange_plist(connection, request);
    // Success and every error but the open trust question end the loop, so a lost connection or a
    // denial is returned at once.
    if (answer || !answer.error().is<LinkError::PairingDialogResponsePending>()) co_return answer;
    co_await core::async::sleep_for(pending_wait);
  }
}

struct PhoneValues {
  Data public_key;
  std::string wifi_address;
};

Task<Expected<PhoneValues, LinkError>> phone_values(LockdownClient& client) {
  CO_TRY(auto key, co_await get_value(client, "DevicePublicKey", std::nullopt));
  // Rejects a value of another type, such as a string; together with the check on the address
  // below it makes the dereferences at the end valid.
  if (key.data() == nullptr)
    co_return unexpected(LinkError::unexpected_response("missing DevicePublicKey data in pair response"));
  CO_TRY(auto wifi, co_await get_value(client, "WiFiAddress", std::nullopt));
  if (wifi.string() == nullptr)
    co_return unexpected(LinkError::unexpected_response("missing WiFiAddress string in pair response"));
  co_return PhoneValues{std::move(*key.data()), std::move(*wifi.string())};
}

// What pairing sends, and what it keeps for the record.
struct PairPlan {
  Dictionary record;   // the PairRecord as sent
  Dictionary request;  // the Pair request around it
  // Kept apart because the record as sent has no HostPrivateKey; record_of adds it once the phone
  // has accepted.
  core::SecureString private_key_pem;
};

Expected<PairPlan, LinkError> plan_pairing(const PhoneValues& phone, const std::string& label,
                                           const std::string& host_id, const std::string& system_buid) {
  auto made = generate_pairing_certificates(phone.public_key);
  if (!made) return unexpected(std::move(made).error());
  // The braces fix the order from left to right: pair_record copies the key's text into the record
  // before the move empties it. Evaluated the other way round, RootPrivateKey would be built from
  // a moved-from string.
  PairPlan plan{pair_record(phone.public_key, *made, host_id, phone.wifi_address, system_buid), {},
                std::move(made->private_key_pem)};
  Dictionary options;
  options.insert("ExtendedPairingErrors", Value(true));
  plan.request.insert("Label", Value(label));
  plan.request.insert("Request", Value("Pair"));
  // Copies the record, since record_of still needs it after the request has been answered.
  plan.request.insert("PairRecord", Value(plan.record));
  plan.request.insert("ProtocolVersion", Value("2"));
  plan.request.insert("PairingOptions", Value(std::move(options)));
  return plan;
}

// The record as sent, with the host key beside the root key and the phone's escrow bag, read as a
// stored pair record is.
Expected<PairingFile, LinkError> record_of(PairPlan plan, const Dictionary& answer) {
  plan.record.insert("HostPrivateKey", Value(data_of(plan.private_key_pem.view())));
  // An escrow bag that is missing or not data is left out, and pairing still succeeds without one.
  if (const Value* escrow = answer.find("EscrowBag"); escrow != nullptr && escrow->data() != nullptr)
    plan.record.insert("EscrowBag", *escrow);
  auto raw = raw_pairing_file_from_plist(Value(std::move(plan.record)));
  if (!raw) return unexpected(LinkError::Plist{std::move(raw).error()});
  // The raw form has been read by now, so a failure here is reported as an unexpected response
  // rather than as a Plist error.
  auto pairing = pairing_file_from_raw(std::move(*raw));
  if (!pairing)
    return unexpected(LinkError::unexpected_response("failed to convert raw pairing file into pairing file"));
  return std::move(*pairing);
}

}  // namespace

Task<Expected<PairingFile, LinkError>> pair_on(LockdownClient& client, std::string host_id, std::string system_buid,
                                               std::chrono::milliseconds pending_wait) {
  CO_TRY(auto phone, co_await phone_values(client));
  // Done once, before the loop: a new plan per attempt would show the phone another certificate
  // each time.
  CO_TRY(auto plan, plan_pairing(phone, client.connection.label(), host_id, system_buid));
  CO_TRY(auto answer, co_await ask_until_answered(client.connection, plan.request, pending_wait));
  co_return record_of(std::move(plan), answer);
}

// The record names only the host ID; no certificates are needed to be forgotten.
Task<Expected<void, LinkError>> unpair_on(LockdownClient& client, std::string host_id) {
  Dictionary record;
  record.insert("HostID", Value(std::move(host_id)));
  Dictionary request;
  request.insert("Label", Value(client.connection.label()));
  request.insert("Request", Value("Unpair"));
  request.insert("PairRecord", Value(std::move(record)));
  // The answer's content is dropped, because an answer without "Error" already means success.
  CO_TRY_VOID(co_await exchange_plist(client.connection, request));
  co_return Expected<void, LinkError>();
}

Task<Expected<PairingFile, LinkError>> pair(const UsbmuxdProvider& provider, std::string host_id,
                                            std::string system_buid) {
  CO_TRY(auto connection, co_await provider.connect_port(kLockdownPort));
  LockdownClient client{std::move(connection)};
  // `client` lives in this frame and pair_on holds a reference to it, so the task is awaited here
  // rather than returned. The connection closes with the frame, whatever the result.
  co_return co_await pair_on(client, std::move(host_id), std::move(system_buid));
}

Task<Expected<void, LinkError>> unpair(const UsbmuxdProvider& provider, std::string host_id) {
  CO_TRY(auto connection, co_await provider.connect_port(kLockdownPort));
  LockdownClient client{std::move(connection)};
  // Awaited for the same reason as in pair: unpair_on refers to the local client.
  co_return co_await unpair_on(client, std::move(host_id));
}

}  // namespace tarnik::link
