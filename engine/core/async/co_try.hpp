// The one error road inside coroutines: CO_TRY passes an Expected's error up in one statement, as
// TRY does in plain functions, and the pragmas that let Asio's coroutine frames through GCC 12.
#pragma once

#include <utility>

#include "engine/core/expected.hpp"

// CO_TRY(target, expr): `target` (a declaration such as `auto value`, or a variable to assign) takes
// the value of the successful Expected `expr`, else the coroutine co_returns its error.
// CO_TRY_VOID(expr): the same for an Expected whose value is not wanted.
//
//   CO_TRY(auto connection, co_await provider.connect_port(kLockdownPort));
//   CO_TRY_VOID(co_await write_frame(stream, body));
//
// Each is a statement of its own, never part of an expression: the result lands by value in a
// variable of the frame, in a statement that holds nothing else. Two faults of GCC 12 rule out the
// other forms: it cannot compile the statement expression TRY is made of once it holds a co_await
// (an internal compiler error), and it destroys a braced temporary or a capturing lambda written
// inside a co_await expression twice. CO_TRY expands to several statements: write it inside braces,
// never as the body of an unbraced `if`.
#define CO_TRY(target, ...) TARNIK_CO_TRY_(TARNIK_CO_TRY_JOIN_(tarnik_co_try_, __COUNTER__), target, __VA_ARGS__)
#define CO_TRY_VOID(...)                                                          \
  do {                                                                            \
    auto tarnik_co_try_result_ = (__VA_ARGS__);                                   \
    if (!tarnik_co_try_result_)                                                   \
      co_return ::tarnik::unexpected(std::move(tarnik_co_try_result_).error());   \
  } while (0)

#define TARNIK_CO_TRY_(name, target, ...)                        \
  auto name = (__VA_ARGS__);                                     \
  if (!name) co_return ::tarnik::unexpected(std::move(name).error()); \
  target = std::move(*name)
#define TARNIK_CO_TRY_JOIN_(a, b) TARNIK_CO_TRY_JOIN2_(a, b)
#define TARNIK_CO_TRY_JOIN2_(a, b) a##b

// GCC 12 pairs the frames of some coroutines, which Asio allocates with aligned_alloc and frees with
// its own operator delete, wrongly (-Wmismatched-new-delete); the pairing is Asio's and sound. Such
// coroutines stand between these two.
#define TARNIK_ASIO_FRAMES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define TARNIK_ASIO_FRAMES_END _Pragma("GCC diagnostic pop")
