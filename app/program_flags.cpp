/*
 * Turns the command line into SetupOptions and stops at the first argument it cannot use, with a
 * message on stderr. A value that starts with unix: becomes a socket path, anything else must be
 * an address and port; storing one clears the other, so a repeated flag replaces the earlier
 * value.
 */
#include "app/program_flags.hpp"

#include <sys/un.h>

#include <asio/ip/address.hpp>
#include <cstdio>
#include <string>
#include <system_error>

namespace tarnik::app {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";

std::optional<asio::ip::tcp::endpoint> tcp_endpoint(std::string_view text) {
  // Split at the last colon, so an IPv6 address keeps its own: "::1:8080" gives "::1" and "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::error_code error;
  auto address = asio::ip::make_address(std::string(text.substr(0, colon)), error);
  if (error) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  // At most five digits and nothing else, so std::stoul below cannot throw; its largest result is
  // 99999.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(std::string(port_text));
  if (port == 0 || port > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

bool set_usbmuxd(std::string_view value, SetupOptions& options) {
  if (value.starts_with(kUnixPrefix)) {
    const std::string_view path = value.substr(kUnixPrefix.size());
    // The path and its terminating zero must fit a socket address.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
    options.usbmuxd_address.reset();
    options.usbmuxd_socket = std::string(path);
    return true;
  }
  auto endpoint = tcp_endpoint(value);
  if (!endpoint) return false;
  options.usbmuxd_socket.reset();
  options.usbmuxd_address = *endpoint;
  return true;
}

bool read_program_flags(int argc, char** argv, SetupOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag != "--usbmuxd") {
      std::fprintf(stderr, "tarnik-import: unknown argument %s (the one option is --usbmuxd HOST:PORT or unix:PATH)\n",
                   argv[i]);
      return false;
    }
    // The bounds test runs first, so a flag without a value is refused before argv is read; ++i
    // steps over the value.
    if (i + 1 >= argc || !set_usbmuxd(argv[++i], options)) {
      std::fprintf(stderr, "tarnik-import: --usbmuxd takes HOST:PORT or unix:PATH\n");
      return false;
    }
  }
  return true;
}

}  // namespace tarnik::app
