// A virtual X display for tests of the window: Xvfb started on a free display number that it picks
// itself (-displayfd), stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnik::test_support {

class XvfbDisplay {
 public:
  // Starts Xvfb with one 1280 x 1024 screen; display() is empty when it could not be started, and
  // why() then says why.
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":<n>", for DISPLAY.
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

}  // namespace tarnik::test_support
