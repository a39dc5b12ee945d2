#include "engine/core/sha256_beside.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tarnik::core {
namespace {

constexpr std::size_t kBesideFrom = 64 * 1024;

}  // namespace

struct Sha256Beside::State {
  std::mutex mutex;
  std::condition_variable work, idle;
  std::deque<std::span<const std::uint8_t>> queue;
  bool busy = false;
  bool stopping = false;
  Sha256 sha256;
  std::optional<std::thread> thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return !queue.empty() || stopping; });
      if (queue.empty()) return;
      auto bytes = queue.front();
      queue.pop_front();
      busy = true;
      lock.unlock();
      sha256.update(bytes);
      lock.lock();
      busy = false;
      if (queue.empty()) idle.notify_all();
    }
  }

  void wait() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return queue.empty() && !busy; });
  }

  ~State() {
    wait();
    if (!thread) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_all();
    thread->join();
  }
};

Sha256Beside::Sha256Beside() : state_(std::make_unique<State>()) {}
Sha256Beside::~Sha256Beside() = default;
Sha256Beside::Sha256Beside(Sha256Beside&&) noexcept = default;
Sha256Beside& Sha256Beside::operator=(Sha256Beside&&) noexcept = default;

void Sha256Beside::add(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (bytes.size() >= kBesideFrom && !s.thread) {
    try {
      s.thread.emplace([&s] { s.run(); });
    } catch (const std::system_error&) {
      // No thread to be had: everything is hashed here.
    }
  }
  if (bytes.size() < kBesideFrom || !s.thread) {
    s.wait();
    s.sha256.update(bytes);
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(bytes);
  }
  s.work.notify_one();
}

void Sha256Beside::wait() { state_->wait(); }

Expected<Sha256Digest, HashError> Sha256Beside::finish() {
  state_->wait();
  return state_->sha256.finish();
}

}  // namespace tarnik::core
