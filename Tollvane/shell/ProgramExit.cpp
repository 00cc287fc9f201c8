// The program's own exit(). The dynamic linker finds a definition in the executable before the C
// library's, so every call of exit() by a library (the toolkit's platform plugin when its display
// connection breaks, among others) and by the program lands here first: the program's threads end
// before the C library runs the handlers that destroy the static objects those threads use.
// (Returning from main reaches the C library's exit directly, after the window's teardown.)
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "Entry.h"

namespace {

using ExitFunction = void (*)(int);

ExitFunction LibraryExit() {
  static const ExitFunction next = reinterpret_cast<ExitFunction>(::dlsym(RTLD_NEXT, "exit"));
  return next;
}

}  // namespace

extern "C" [[noreturn]] void exit(int status) noexcept {
  shell::StopThreadsBeforeExit(status);
  if (ExitFunction next = LibraryExit()) next(status);
  ::_exit(status);
}
