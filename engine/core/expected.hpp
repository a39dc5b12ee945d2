// Error helpers: every fallible call returns tarnik::Expected<T, E>; TRY passes an error up in one line.
#pragma once

#include <expected>
#include <utility>

namespace tarnik {
template <class T, class E>
using Expected = std::expected<T, E>;
using std::unexpected;
}  // namespace tarnik

// TRY(expr): the value of a successful Expected, or return its error from the enclosing function.
// Use it only as a whole initializer (`auto v = TRY(f());`) or as a statement of its own: returning
// from inside a larger expression skips the destructors of temporaries that expression already made.
#define TRY(...)                                                       \
  ({                                                                   \
    auto&& tarnik_try_result_ = (__VA_ARGS__);                         \
    if (!tarnik_try_result_)                                           \
      return ::tarnik::unexpected(std::move(tarnik_try_result_).error()); \
    std::move(*tarnik_try_result_);                                    \
  })

// TRY_VOID(expr): the same for an Expected<void, E>.
#define TRY_VOID(...)                                                  \
  do {                                                                 \
    auto&& tarnik_try_result_ = (__VA_ARGS__);                         \
    if (!tarnik_try_result_)                                           \
      return ::tarnik::unexpected(std::move(tarnik_try_result_).error()); \
  } while (0)
