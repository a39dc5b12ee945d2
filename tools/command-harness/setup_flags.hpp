// The folder and usbmuxd overrides the test shells take on their command line:
//   [--data-dir DIR] [--downloads DIR] [--usbmuxd HOST:PORT | --usbmuxd unix:PATH]
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/program_flags.hpp"

namespace tarnik::harness {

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
      if (!app::set_usbmuxd(value, options)) {
        std::fprintf(stderr, "%s: --usbmuxd takes HOST:PORT or unix:PATH\n", tool);
        return false;
      }
    } else {
      std::fprintf(stderr, "%s: unknown flag %s\n", tool, flag.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace tarnik::harness
