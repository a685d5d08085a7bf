// Names the frames of a call stack that lie in this program: the program is
// linked without a dynamic symbol table for its own functions, so the
// system's backtrace shows only offsets there; its own symbol table (kept in
// the file, mapped on first use and never read whole) names them.
//
// Thread-safety: load() once, before any other use; the lookups only read,
// allocate nothing and may run in a signal handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::app {

class FrameNames {
 public:
  // Maps the program file's symbol table; false when there is none.
  static bool load();
  // The (mangled) name of this program's function that holds `pc`, and the
  // offset of `pc` in it; empty when unknown or not in this program.
  static std::string_view name_of(const void* pc, uintptr_t* offset = nullptr);
};

// One frame as the crash log shows it: the backtrace's text (`fallback`),
// or, for a frame of this program, the function's readable name.
std::string frame_text(const void* pc, std::string_view fallback);

}  // namespace tessarin::app
