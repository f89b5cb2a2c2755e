// The reference: a bare C++ program that prints two lines.
#include <cstdio>
int main() {
  std::fputs("slot=tolvex-slot-1\nport=19999\n", stdout);
  return 0;
}
