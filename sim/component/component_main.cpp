// The invoicing component's stand-in as a program (for the demo and whole-program runs):
//   component_sim [--port N] [--journal FILE] [--state FILE] [--mode MODE] [--msg TEXT] [--seed TEXT]
// Prints "listening PORT" once it accepts connections and runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "ComponentServer.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  sim::ComponentServer server;
  int port = 0;
  std::string mode = "accept", msg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      port = std::atoi(value().c_str());
    } else if (a == "--journal") {
      server.SetJournalFile(value());
    } else if (a == "--state") {
      server.SetStateFile(value());
    } else if (a == "--mode") {
      mode = value();
    } else if (a == "--msg") {
      msg = value();
    } else if (a == "--seed") {
      server.SetSeed(value());
    } else {
      std::cerr << "usage: component_sim [--port N] [--journal FILE] [--state FILE] [--mode MODE] [--msg TEXT]"
                   " [--seed TEXT]\n";
      return 2;
    }
  }
  server.SetMode(mode, msg);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  if (server.Start(port) < 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "listening " << server.Port() << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  return 0;
}
