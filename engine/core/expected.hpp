// Error helpers: every fallible call returns tarnik::Expected<T, E>; TRY passes an error up in one line.
#pragma once

#include <expected>
#include <utility>

namespace tarnik {

namespace detail {
template <class U>
inline constexpr bool is_unexpected = false;
template <class G>
inline constexpr bool is_unexpected<std::unexpected<G>> = true;
// An expected (or a class derived from one) or an unexpected: not a plain value to compare with.
template <class U>
concept is_expected_or_unexpected = is_unexpected<U> || requires(const U& u) {
  u.has_value();
  u.error();
};
}  // namespace detail

// std::expected that the compiler will not let a caller drop unread: a result or an error that
// nobody looks at is a fault. Everything else is std::expected's own (the constructors, value(),
// error(), comparisons); a std::expected of the same types converts to it.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Expected() = default;
  Expected(const std::expected<T, E>& other) : std::expected<T, E>(other) {}
  Expected(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}

  // Comparisons as std::expected has them. Its own operators take the Expected through a
  // conversion to its base, which a value convertible to Expected matches as well; these match
  // exactly, so `value == result` and `result == result` are not ambiguous.
  template <class U, class G>
  friend constexpr bool operator==(const Expected& x, const Expected<U, G>& y) {
    return static_cast<const std::expected<T, E>&>(x) == static_cast<const std::expected<U, G>&>(y);
  }
  template <class U>
    requires(!detail::is_expected_or_unexpected<U>)
  friend constexpr bool operator==(const Expected& x, const U& value) {
    return x.has_value() && bool(*x == value);
  }
};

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
