// Input: a backup keybag. One that parses has its class keys unwrapped under a fixed key (the
// round counts are never run: deriving a key from them would cost up to billions of rounds).
#include <array>
#include <cstdlib>
#include <set>

#include "engine/backup-crypto/class_keys.hpp"
#include "engine/backup-crypto/keybag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::backup;
  auto keybag = parse_keybag(std::span(data, size));
  if (!keybag) return 0;
  std::set<std::uint32_t> classes;
  for (const auto& key : keybag->class_keys) {
    if (!classes.insert(key.clas).second || (key.wpky && key.wpky->size() != 40)) std::abort();
  }
  std::array<std::uint8_t, 32> bytes{};
  auto keys = unlock_class_keys(keybag->class_keys, AppleKey(bytes));
  if (keys)
    for (const auto& [clas, key] : *keys)
      if (key.size() != 32 || !classes.contains(clas)) std::abort();
  return 0;
}
