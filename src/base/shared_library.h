// Libraries that only some nodes need (the HTTP client, the multi-buffer
// cipher), opened on first use so that a node without that feature never
// maps them.
#pragma once

#include <string>

#include "base/error.h"

namespace tessarin {

// A library opened by its run-time name ("libcurl.so.4") and kept for the
// rest of the process's life. Thread-safe.
class SharedLibrary {
 public:
  // Fails with the loader's text.
  static Result<SharedLibrary> open(const char* soname);

  // Sets `fn` to the named function; false (and `fn` unchanged) when the
  // library lacks it.
  template <class F>
  bool get(const char* name, F*& fn) const {
    void* p = symbol(name);
    if (!p) return false;
    fn = reinterpret_cast<F*>(p);
    return true;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;
  void* handle_;
};

}  // namespace tessarin
