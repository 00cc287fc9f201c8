#pragma once
// The invoicing component's stand-in: the program that fills buyer titles into the invoicing
// screen. It listens on a loopback TCP port and takes one request per connection, as Tollvane's
// component link sends it:
//   <per-day access code> LF <request text in GBK>      (then the sender ends its half)
// and answers with one GBK text read by tag search:
//   <returncode>0</returncode><returnmsg>...</returnmsg>
// Businesses 1002 (title fill) and 1010 (position fill) are answered; a wrong access code is
// refused (returncode 9001). What it does can be chosen at run time by SetMode or by a state file
// read at every request (a line "mode=accept|refuse|mute|fail|hang|crash" and an optional
// "msg=<text>"):
//   accept  returncode 0
//   refuse  returncode 1 with msg (default "组件拒绝填充")
//   mute    returncode 1 without returnmsg
//   fail    closes the connection without an answer
//   hang    keeps the connection open without answering (a minute, or until stopped)
//   crash   ends its own process at once (the program stand-in only)
// Every request is journaled (one line each: time, business, code check, mode, ghdwmc, request).
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class ComponentServer {
 public:
  struct Received {
    std::string business;  // "1002", "1010", or "" when the text names none
    bool codeOk = false;
    std::string request;   // UTF-8
    std::string answer;    // UTF-8, "" when none was sent
  };

  ComponentServer();
  ~ComponentServer();
  ComponentServer(const ComponentServer&) = delete;
  ComponentServer& operator=(const ComponentServer&) = delete;

  // Starts on 127.0.0.1:port (0: a free one); the port, or -1.
  int Start(int port = 0);
  void Stop();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetMode(const std::string& mode, const std::string& message = {});
  void SetStateFile(const std::string& path);
  void SetJournalFile(const std::string& path);
  // The seed of the per-day access code (the program's setting must match).
  void SetSeed(const std::string& seed);
  std::string ExpectedCode() const;

  std::vector<Received> Requests() const;

 private:
  void Serve();
  void Handle(int fd);
  void Journal(const Received& r, const std::string& mode);

  mutable std::mutex mutex_;
  std::string mode_ = "accept";
  std::string message_;
  std::string stateFile_;
  std::string journalFile_;
  std::string seed_ = "Trelmark.Mova.daily";
  std::vector<Received> received_;
  int listenFd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
