// A virtual X display for tests of the window: Xvfb started on a free display number that it picks
// itself (-displayfd), stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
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

  // The id of the first visible window whose title matches `title_pattern` (a regular expression),
  // looked for until `patience` runs out; empty if none came. xdotool's own wait gives up at the
  // first X error, which a window destroyed while the tree is walked raises, so each look is a new
  // search.
  std::string visible_window(const std::string& title_pattern,
                             std::chrono::milliseconds patience = std::chrono::seconds(60)) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

}  // namespace tarnik::test_support
