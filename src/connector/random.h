// The random source of the connectors' picks and pauses.
#pragma once

#include <random>

namespace tessarin::connector {

// This thread's generator. A coroutine may resume on another thread of the
// node's runtime after any co_await, and a thread_local named in its body
// can then stand for the first thread's object (or one never initialised):
// call this afresh for each use and never keep the reference across a
// suspension. Out of line on purpose, so the call is not folded into the
// coroutine.
[[gnu::noinline]] std::mt19937_64& thread_rng();

}  // namespace tessarin::connector
