// Property-list values for tests, written in place.
#pragma once

#include <initializer_list>
#include <utility>

#include "engine/core/plist/plist.hpp"

namespace tarnik::test_support {

// A dictionary of `entries`, set in order: a later key replaces an earlier one's value.
inline core::plist::Dictionary dictionary(std::initializer_list<std::pair<const char*, core::plist::Value>> entries) {
  core::plist::Dictionary out;
  for (const auto& [key, value] : entries) out.set(key, value);
  return out;
}

}  // namespace tarnik::test_support
