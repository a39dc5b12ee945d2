// Raising an export's stop when it reaches a chosen look (messages::StopLook), for tests of what
// each look does: linking this file puts its stop_look_reached in place of the program's own, which
// does nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "engine/messages/export_options.hpp"

namespace tarnik::test_support {

// While it lives, the first look at `look` sets `stop` and every look after that is counted: an
// export that hears its stop where it raised it looks no further. One at a time in a process.
class StopAtLook {
 public:
  StopAtLook(messages::StopLook look, std::shared_ptr<std::atomic<bool>> stop);
  ~StopAtLook();
  StopAtLook(const StopAtLook&) = delete;
  StopAtLook& operator=(const StopAtLook&) = delete;

  bool raised() const { return raised_.load(); }
  std::size_t looks_after() const { return looks_after_.load(); }
  // The first look reached after the raise, if any.
  std::optional<messages::StopLook> first_look_after() const;

 private:
  friend void look_reached(StopAtLook& armed, messages::StopLook look);
  messages::StopLook look_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::atomic<bool> raised_{false};
  std::atomic<std::size_t> looks_after_{0};
  std::atomic<int> first_after_{-1};
};

}  // namespace tarnik::test_support
