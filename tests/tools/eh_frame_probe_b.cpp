#include <stdexcept>

#include "eh_frame_probe.h"

int probe_b(int n, int& cleanups) {
  Counted c{cleanups};
  if (n == 0) throw std::runtime_error("bottom");
  return probe_a(n - 1, cleanups) + 1;
}

int rethrown_in_b(int n, int& cleanups) {
  Counted c{cleanups};
  try {
    if (n == 0) throw std::out_of_range("deep");
    return rethrown_in_b(n - 1, cleanups) + 1;
  } catch (const std::out_of_range&) {
    if (n == 3) ++cleanups;  // the handler at the top ran once
    throw;
  }
}
