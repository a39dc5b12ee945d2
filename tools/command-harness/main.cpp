// command-harness: the program's entry, setup, Session and dispatcher without a window; see
// harness_shell.hpp for its lines.
//
//   command-harness [--data-dir DIR] [--downloads DIR] [--usbmuxd HOST:PORT]
#include <cstdio>
#include <cstring>
#include <string>

#include <asio/ip/address.hpp>

#include "app/app.hpp"
#include "tools/command-harness/harness_shell.hpp"

namespace {

bool parse_endpoint(const std::string& text, asio::ip::tcp::endpoint& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::error_code error;
  auto address = asio::ip::make_address(text.substr(0, colon), error);
  if (error) return false;
  unsigned long port = 0;
  try {
    port = std::stoul(text.substr(colon + 1));
  } catch (...) {
    return false;
  }
  if (port == 0 || port > 65535) return false;
  out = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tarnik::app::SetupOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "command-harness: %s needs a value\n", flag.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--data-dir") {
      options.app_data = value;
    } else if (flag == "--downloads") {
      options.downloads = value;
    } else if (flag == "--usbmuxd") {
      asio::ip::tcp::endpoint endpoint;
      if (!parse_endpoint(value, endpoint)) {
        std::fprintf(stderr, "command-harness: --usbmuxd takes HOST:PORT\n");
        return 2;
      }
      options.usbmuxd_address = endpoint;
    } else {
      std::fprintf(stderr, "command-harness: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  tarnik::harness::HarnessShell shell;
  return tarnik::app::program_main(shell, std::move(options));
}
