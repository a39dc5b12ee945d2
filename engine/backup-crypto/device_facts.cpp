/*
 * Passes the keep-list name to the hasher as it stands and returns its result or error unchanged.
 */
#include "engine/backup-crypto/device_facts.hpp"

#include "engine/core/hash.hpp"

namespace tarnik::backup {

Expected<std::string, core::HashError> keep_file_id(std::string_view keep_name) { return core::sha1_hex(keep_name); }

}  // namespace tarnik::backup
