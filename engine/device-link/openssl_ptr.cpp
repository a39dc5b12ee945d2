/*
 * Takes the oldest queued error before clearing the queue, since clearing first would leave only
 * the fallback.
 */
#include "engine/device-link/openssl_ptr.hpp"

#include <openssl/err.h>

namespace tarnik::link {

std::string openssl_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace tarnik::link
