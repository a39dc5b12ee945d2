// libsodium must be initialised once before its first use; every caller here goes through this.
#pragma once

namespace tarnik::kept {

// True when libsodium is ready (it always is, short of a broken system).
bool sodium_ready();

}  // namespace tarnik::kept
