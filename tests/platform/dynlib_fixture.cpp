// A small library for the loader tests: two exports with the C calling convention and 8-bit text,
// like the vendors' libraries the programs load.
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) const char* FixtureEcho(const char* text) {
  static char reply[256];  // one caller at a time; no thread-local data in a dlopen'd library
  std::strncpy(reply, "echo:", sizeof reply - 1);
  std::strncat(reply, text ? text : "", sizeof reply - std::strlen(reply) - 1);
  return reply;
}

__attribute__((visibility("default"))) int FixtureAdd(int a, int b) { return a + b; }

}
