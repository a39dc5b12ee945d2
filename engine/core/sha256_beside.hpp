// SHA-256 taken on a thread of its own while the caller goes on with other work (reading,
// decrypting or sealing the next bytes, or working on bytes already read). The caller hands spans
// over in order; each must stay alive until wait() or finish() has returned or the object is gone,
// and unchanged except through keep_original(). A span that goes on from the one before, still
// waiting, is joined to it; other spans under 64 KiB are not worth the hand-over and are hashed on
// the caller's thread, after those before them. The thread starts with the first large span; when
// none can be started, every span is hashed on the caller's thread.
#pragma once

#include <memory>
#include <span>

#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"

namespace tarnik::core {

class Sha256Beside {
 public:
  Sha256Beside();
  // Drops what is not hashed yet (no digest is taken of it), waits for the piece in hand and stops
  // the thread: once it has returned, no span handed over is looked at again.
  ~Sha256Beside();
  Sha256Beside(Sha256Beside&&) noexcept;
  Sha256Beside& operator=(Sha256Beside&&) noexcept;

  void add(std::span<const std::uint8_t> bytes);
  // To be called before bytes handed over are changed in place: whatever part of `bytes` is not
  // hashed yet is copied aside first and hashed from the copy (wiped once hashed), so the digest
  // stays that of the bytes as they were handed over. Waits while the thread is hashing them.
  void keep_original(std::span<const std::uint8_t> bytes);
  // Returns once every span handed over is hashed.
  void wait();
  // Returns once no part of `bytes` is waiting to be hashed or being hashed: from then on the caller
  // may change them (the spans handed over after them may still be waiting).
  void wait_for(std::span<const std::uint8_t> bytes);
  // Waits, then the digest of everything handed over. Called once.
  Expected<Sha256Digest, IoError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnik::core
