// Stand-in for the pair record until the pair-record reader lands: the PairingFile fields that
// lockdown and TLS use, as the pair-record code declares them. Replaced by pair_record.hpp on merge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/secure.hpp"

namespace tarnik::link {

struct PairingFile {
  std::vector<std::uint8_t> device_certificate;
  core::SecureBytes host_private_key;
  std::vector<std::uint8_t> host_certificate;
  core::SecureBytes root_private_key;
  std::vector<std::uint8_t> root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<std::vector<std::uint8_t>> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;
};

}  // namespace tarnik::link
