// The cloud service stand-in as a program, for the demo:
//   cloud_server [--host H] [--port N] [--account TAXNO:USER:PASSWORD[:NAME]]...
//                [--device TAXNO:KEYNO[:NAME]]... [--invoice FILE]... [--seed TEXT]
//                [--no-token] [--journal FILE]
// --invoice queues the file's text (UTF-8) as one pending invoice request for getInvoiceData.
// --journal appends one line per request received (passwords and tokens left out).
// Prints "cloud_server listening on <address>" and runs until interrupted.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CloudServer.h"

namespace {

// Set only by the signal handler; the main loop polls it to end the run.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// "A:B::C" gives "A", "B", "", "C"; a trailing colon adds no empty last part. A value can
// therefore never contain a colon.
std::vector<std::string> SplitColon(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) parts.push_back(part);
  return parts;
}

// Each DATA field appears only as its byte count, and USER_PWD is masked. The token is not
// printed. A line reads like "/transfer.do ACTION status=200 result=0 NAME=12B".
std::string JournalLine(const sim::CloudServer::Request& r) {
  std::string line = r.path + " " + (r.action.empty() ? "-" : r.action) + " status=" + std::to_string(r.status) +
                     " result=" + r.result;
  if (!r.decodeError.empty()) line += " decode-error=\"" + r.decodeError + "\"";
  for (const auto& f : r.data) {
    const bool secret = f.name == "USER_PWD";
    line += " " + f.name + "=" + (secret ? std::string("******") : std::to_string(f.value.size()) + "B");
  }
  if (r.path == "/upload") line += " document=" + std::to_string(r.document.size()) + "B";
  return line;
}

}  // namespace

// All options are applied before Start, so accounts, devices and queued invoices exist before the
// first request. A missing value exits with status 2.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1", journal;
  int port = 18080;
  sim::CloudServer server;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") {
      host = next();
    } else if (arg == "--port") {
      // atoi yields 0 for text that is not a number, and port 0 makes Start pick a free port.
      port = std::atoi(next().c_str());
    } else if (arg == "--account") {
      const auto p = SplitColon(next());
      if (p.size() < 3) {
        std::cerr << "--account wants TAXNO:USER:PASSWORD[:NAME]\n";
        return 2;
      }
      sim::CloudServer::Account a;
      a.taxNo = p[0];
      a.user = p[1];
      a.password = p[2];
      if (p.size() > 3) a.taxpayerName = p[3];
      server.AddAccount(a);
    } else if (arg == "--device") {
      const auto p = SplitColon(next());
      if (p.size() < 2) {
        std::cerr << "--device wants TAXNO:KEYNO[:NAME]\n";
        return 2;
      }
      sim::CloudServer::Device d;
      d.taxNo = p[0];
      d.keyNo = p[1];
      if (p.size() > 2) d.taxpayerName = p[2];
      server.AddDevice(d);
    } else if (arg == "--invoice") {
      std::ifstream in(next(), std::ios::binary);
      if (!in) {
        // next() has already advanced i, so argv[i] is the file name.
        std::cerr << "cannot read " << argv[i] << "\n";
        return 2;
      }
      server.QueueInvoice(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    } else if (arg == "--seed") {
      server.SetDigestSeed(next());
    } else if (arg == "--no-token") {
      server.SetRequireToken(false);
    } else if (arg == "--journal") {
      journal = next();
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  if (server.Start(host, port) < 0) {
    std::cerr << "cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  std::cout << "cloud_server listening on " << server.BaseUrl() << std::endl;
  // The handlers are installed only after listening succeeds; a signal before then takes its
  // default action.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Counts the journal lines written so far. Every 200 ms the loop copies the request list and
  // appends only the entries past this count, opening the file in append mode for each batch.
  std::size_t written = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto requests = server.Requests();
    if (!journal.empty() && requests.size() > written) {
      std::ofstream out(journal, std::ios::app);
      for (; written < requests.size(); ++written) out << JournalLine(requests[written]) << "\n";
    }
  }
  server.Stop();
  return 0;
}
