// The folder and usbmuxd overrides the test shells take on their command line:
//   [--data-dir DIR] [--downloads DIR] [--usbmuxd HOST:PORT]
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "app/app.hpp"

namespace tarnik::harness {

inline std::optional<asio::ip::tcp::endpoint> parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::error_code error;
  auto address = asio::ip::make_address(text.substr(0, colon), error);
  if (error) return std::nullopt;
  const std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(port_text);
  if (port == 0 || port > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Reads the flags into `options`; false, with the reason on standard error under `tool`'s name, when
// one is unknown, has no value or a value that cannot be read.
inline bool read_setup_flags(const char* tool, int argc, char** argv, app::SetupOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", tool, flag.c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (flag == "--data-dir") {
      options.app_data = value;
    } else if (flag == "--downloads") {
      options.downloads = value;
    } else if (flag == "--usbmuxd") {
      auto endpoint = parse_endpoint(value);
      if (!endpoint) {
        std::fprintf(stderr, "%s: --usbmuxd takes HOST:PORT\n", tool);
        return false;
      }
      options.usbmuxd_address = *endpoint;
    } else {
      std::fprintf(stderr, "%s: unknown flag %s\n", tool, flag.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace tarnik::harness
