#include "base/shared_library.h"

#include <dlfcn.h>

namespace tessarin {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  // Never closed: function pointers taken from it live as long as the process.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return make_error(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
  return SharedLibrary(h);
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace tessarin
