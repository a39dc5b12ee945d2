// ConnectedFacts: what the watch state keeps of one phone (its facts, UDID, listing entry, pair
// record, backend and whether this computer's trust existed before this run), and whether the trust
// that record stands for is one this application made.
#pragma once

#include <optional>
#include <string>

#include "engine/device/watch/device_facts.hpp"

namespace tarnik::device {

using ConnectedFacts = DeviceFacts;

// True when this run made the trust (it did not exist when the phone was first seen), or when
// `host_id` is a known host id of a trust this application made and is the host id of the phone's
// current pair record, byte for byte. An empty host id names no trust.
inline bool trust_made_by_app(const ConnectedFacts& facts, const std::optional<std::string>& host_id) {
  if (!facts.trusted_before) return true;
  return host_id && !host_id->empty() && *host_id == facts.pairing.host_id;
}

}  // namespace tarnik::device
