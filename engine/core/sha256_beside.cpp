#include "engine/core/sha256_beside.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/core/secure.hpp"

namespace tarnik::core {
namespace {

constexpr std::size_t kBesideFrom = 64 * 1024;
// The most the thread takes in hand at once: what keep_original() may have to wait for.
constexpr std::size_t kPiece = 256 * 1024;

using Address = std::uintptr_t;
Address address_of(const std::uint8_t* p) { return reinterpret_cast<Address>(p); }

}  // namespace

struct Sha256Beside::State {
  struct Range {
    Address begin = 0, end = 0;
  };

  std::mutex mutex;
  std::condition_variable work, idle;
  std::deque<Range> queue;  // handed over, not yet taken in hand; contiguous spans joined
  // Originals of bytes in the queue that were changed after they were handed over, by where they
  // were; never overlapping, each within one queued range.
  std::map<Address, SecureBytes> kept;
  std::optional<Range> in_hand;  // being hashed by the thread
  bool stopping = false;
  Sha256 sha256;
  std::optional<std::thread> thread;

  void run() {
    // The kept originals within the piece in hand (a piece holding more ends where the next starts).
    std::array<std::pair<Address, const SecureBytes*>, 64> kept_here;
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return !queue.empty() || stopping; });
      if (stopping) return;
      Range& front = queue.front();
      Range piece{front.begin, std::min(front.end, front.begin + kPiece)};
      // A kept original is hashed whole with the piece it starts in.
      std::size_t count = 0;
      for (auto it = kept.lower_bound(piece.begin); it != kept.end() && it->first < piece.end; ++it) {
        if (count == kept_here.size()) {
          piece.end = it->first;
          break;
        }
        kept_here[count++] = {it->first, &it->second};
        piece.end = std::max(piece.end, it->first + it->second.size());
      }
      const std::span copies(kept_here.data(), count);
      front.begin = piece.end;
      if (front.begin == front.end) queue.pop_front();
      in_hand = piece;
      lock.unlock();
      Address at = piece.begin;
      for (const auto& [where, copy] : copies) {
        sha256.update({reinterpret_cast<const std::uint8_t*>(at), where - at});
        sha256.update(copy->span());
        at = where + copy->size();
      }
      sha256.update({reinterpret_cast<const std::uint8_t*>(at), piece.end - at});
      lock.lock();
      for (const auto& copy : copies) kept.erase(copy.first);  // wiped as it goes
      in_hand.reset();
      idle.notify_all();
    }
  }

  // The caller holds the lock.
  void wait(std::unique_lock<std::mutex>& lock) {
    idle.wait(lock, [this] { return queue.empty() && !in_hand; });
  }

  void keep_original(Range range) {
    std::unique_lock lock(mutex);
    auto overlaps = [&](const Range& r) { return r.begin < range.end && range.begin < r.end; };
    idle.wait(lock, [&] { return !in_hand || !overlaps(*in_hand); });
    try {
      for (const Range& queued : queue) {
        if (!overlaps(queued)) continue;
        Range part{std::max(queued.begin, range.begin), std::min(queued.end, range.end)};
        // Copies what no kept original covers yet.
        auto it = kept.upper_bound(part.begin);
        if (it != kept.begin()) {
          auto before = std::prev(it);
          part.begin = std::max(part.begin, std::min(part.end, before->first + before->second.size()));
        }
        while (part.begin < part.end) {
          Address gap_end = (it != kept.end() && it->first < part.end) ? it->first : part.end;
          if (gap_end > part.begin) {
            SecureBytes copy(gap_end - part.begin);
            std::copy_n(reinterpret_cast<const std::uint8_t*>(part.begin), copy.size(), copy.data());
            kept.emplace(part.begin, std::move(copy));
          }
          if (gap_end == part.end) break;
          part.begin = std::min(part.end, it->first + it->second.size());
          ++it;
        }
      }
    } catch (const std::bad_alloc&) {
      // No room for the copy: the bytes are hashed where they are before they change.
      wait(lock);
    }
  }

  // Drops the queue and stops the thread once it has put down the piece in hand.
  ~State() {
    if (!thread) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      queue.clear();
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
  const State::Range range{address_of(bytes.data()), address_of(bytes.data()) + bytes.size()};
  if (s.thread) {
    std::unique_lock lock(s.mutex);
    if (!s.queue.empty() && s.queue.back().end == range.begin) {
      // Goes on from the span before: joined to it, whatever its size.
      s.queue.back().end = range.end;
      return;
    }
    if (bytes.size() >= kBesideFrom) {
      s.queue.push_back(range);
      lock.unlock();
      s.work.notify_one();
      return;
    }
  }
  wait();
  s.sha256.update(bytes);
}

void Sha256Beside::keep_original(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !state_->thread) return;
  state_->keep_original({address_of(bytes.data()), address_of(bytes.data()) + bytes.size()});
}

void Sha256Beside::wait() {
  std::unique_lock lock(state_->mutex);
  state_->wait(lock);
}

void Sha256Beside::wait_for(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (bytes.empty() || !s.thread) return;
  const State::Range range{address_of(bytes.data()), address_of(bytes.data()) + bytes.size()};
  auto overlaps = [&](const State::Range& r) { return r.begin < range.end && range.begin < r.end; };
  std::unique_lock lock(s.mutex);
  s.idle.wait(lock, [&] {
    return !(s.in_hand && overlaps(*s.in_hand)) && std::none_of(s.queue.begin(), s.queue.end(), overlaps);
  });
}

Expected<Sha256Digest, IoError> Sha256Beside::finish() {
  wait();
  return state_->sha256.finish();
}

}  // namespace tarnik::core
