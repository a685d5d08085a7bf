// Throws through the functions of two files, with cleanups on the way,
// handlers chosen by type and a rethrow. Run after tessarin-eh-frame-order
// has rewritten its frame descriptions: it exits 0 only if every exception
// reached the handler meant for it and ran every cleanup on its way.
#include <stdexcept>
#include <string>

#include "eh_frame_probe.h"

int probe_a(int n, int& cleanups) {
  Counted c{cleanups};
  if (n == 0) throw std::runtime_error("bottom");
  return probe_b(n - 1, cleanups) + 1;
}

int main() {
  int cleanups = 0, caught = 0;
  for (int n : {0, 1, 5, 12}) {
    try {
      probe_a(n, cleanups);
    } catch (const std::logic_error&) {
      return 1;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "bottom") ++caught;
    }
  }
  try {
    rethrown_in_b(3, cleanups);
  } catch (const std::out_of_range&) {
    ++caught;
  }
  // Cleanups: one per frame, 1 + 2 + 6 + 13, and 4 + 1 on the rethrow.
  return caught == 5 && cleanups == 27 ? 0 : 1;
}
