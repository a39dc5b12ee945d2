// What the benchmarks of the Session's steps share: a wall-clock timer, a check that ends the run,
// a Session's configuration over a folder with the simulated phone's port, and a store made the
// Session's opened copy.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "engine/messages/store.hpp"
#include "engine/session/session.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::bench {

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// The work area and the Downloads folder in `dir`; the phones are looked for at `sim`.
inline session::EngineConfig session_config(const std::filesystem::path& dir, const phone_sim::PhoneSim& sim) {
  session::EngineConfig config;
  config.work_dir = dir / "work";
  config.downloads = dir / "Downloads";
  config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim.port());
  return config;
}

// Makes `store` the Session's opened copy, its rows not listed yet.
inline std::shared_ptr<session::LockedStore> open_in(session::Session& s, messages::Store store) {
  auto locked = std::make_shared<session::LockedStore>(std::move(store));
  session::OpenedCopy copy;
  copy.store = locked;
  copy.address_book_used = true;
  copy.facts.facts.time_zone = "Europe/London";
  s.shared()->reading.lock()->state = session::CopyState{session::CopyState::Opened{std::move(copy)}};
  return locked;
}

}  // namespace tarnik::bench
