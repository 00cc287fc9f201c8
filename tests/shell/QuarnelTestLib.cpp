// A settings module for the loader tests: LoadModuleLib answers "loaded:" and its second text.
#include <string>

extern "C" __attribute__((visibility("default"))) const char* LoadModuleLib(const char* first, const char* second) {
  static std::string reply;
  (void)first;
  reply = std::string("loaded:") + (second ? second : "");
  return reply.c_str();
}
