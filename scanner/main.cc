// sectorsweep entry point (placeholder until the engine lands).
#include <cstdio>

int main() {
  std::fputs("sectorsweep: not implemented yet\n", stderr);
  return 1;
}
