// This thread's general-purpose random generator (not for keys).
#pragma once

#include <random>

namespace tessarin {

// A coroutine may resume on another thread of the runtime after any
// co_await, and a thread_local named in its body can then stand for the
// first thread's object (or one never initialised): call this afresh for
// each use and never keep the reference across a suspension. Out of line on
// purpose, so the call is not folded into a coroutine.
[[gnu::noinline]] std::mt19937_64& thread_rng();

}  // namespace tessarin
