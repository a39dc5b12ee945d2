/*
 * Runs sodium_init on the first call and remembers its result, failure included.
 */
#include "engine/kept/sodium.hpp"

#include <sodium.h>

namespace tarnik::kept {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace tarnik::kept
