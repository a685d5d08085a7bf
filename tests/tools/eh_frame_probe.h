// The two halves of the unwinding probe call each other, so that every
// exception crosses both files' frame descriptions.
#pragma once

struct Counted {
  int& n;
  ~Counted() { ++n; }
};

int probe_a(int n, int& cleanups);
int probe_b(int n, int& cleanups);
int rethrown_in_b(int n, int& cleanups);
