// Bad input over the socket: every connection gets its reply or is closed, nothing is dispatched by
// accident, and the service keeps answering afterwards.
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ErpTestSupport.h"

namespace erp_test {
namespace {

using ErpBadInput = ErpTest;

// Sends the bytes (ignoring a send the service cut short) and reads to the end; "" also when the
// service reset the connection.
std::string SendAndRead(int port, const std::string& bytes) {
  const int fd = Connect(port);
  if (fd < 0) return "connect failed";
  SendAll(fd, bytes);
  const auto got = ReadToEnd(fd);
  ::close(fd);
  return got.value_or("");
}

// A filekp request of exactly `length` bytes on one line (without its LF), padded between the
// elements.
std::string LongFilekpLine(const std::string& path, size_t length) {
  const std::string head = "<business><id>filekp</id><filename>" + path + "</filename>";
  const std::string tail = "</business>";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ErpBadInput, EachBadRequestGetsItsReplyOrIsClosed) {
  Start();
  const int port = service_->Port();
  std::mt19937 rng(7);
  std::string garbage(8000, '\0');
  for (char& c : garbage) c = static_cast<char>(rng() & 0xFF);
  std::string garbageLines = garbage;
  for (size_t i = 100; i < garbageLines.size(); i += 100) garbageLines[i] = '\n';

  struct Case {
    std::string name;
    std::string bytes;
    std::string reply;
  };
  const std::vector<Case> cases = {
      // Ended by the client before "</business>": told so, nothing is dispatched.
      {"binary garbage, then the client closes", garbage, Gbk(kErpIncomplete)},
      {"garbage lines, then the client closes", garbageLines, Gbk(kErpIncomplete)},
      {"a request without its end tag, then the client closes", "<business><id>filekp</id>\n", Gbk(kErpIncomplete)},
      // Bytes that are no GBK text in a complete request: refused with the error reply.
      {"invalid GBK", "<business><id>filekp</id><filename>\x80\xff.txt</filename></business>\n",
       Gbk("ERR:(-1)未知错误")},
      {"a lone lead byte", "<business><id>sendheart</id><time>\x81</time></business>\n", Gbk("ERR:(-1)未知错误")},
      // One line beyond the limit ends the connection (the reply may be lost under the bytes the
      // client is still sending).
      {"a 10 MB line", std::string(10u << 20, 'A') + "</business>\n", Gbk(kErpTooLong)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    const std::string reply = WhilePumping([&] {
      if (c.name.find("client closes") != std::string::npos) {
        const int fd = Connect(port);
        SendAll(fd, bytes);
        ::shutdown(fd, SHUT_WR);
        const auto got = ReadToEnd(fd);
        ::close(fd);
        return got.value_or("reset");
      }
      return SendAndRead(port, bytes);
    });
    if (c.name == "a 10 MB line" && reply.empty()) continue;
    EXPECT_EQ(reply, c.reply);
  }
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(service_->GetCounters().dispatched, 0);
  EXPECT_NE(DayLog().find("不是有效的GBK文本"), std::string::npos);

  // The service still issues.
  EXPECT_EQ(Ask(FilekpRequest(Job("AFTER1").string())), FilekpReply(0));
}

TEST_F(ErpBadInput, TheLineLimitIs16384Characters) {
  Start();
  const int port = service_->Port();
  const fs::path over = Job("LINE2");
  const std::string tooLong = LongFilekpLine(over.string(), 16385) + "\r\n";
  EXPECT_EQ(WhilePumping([&] { return SendAndRead(port, tooLong); }), Gbk(kErpTooLong));
  EXPECT_TRUE(fs::exists(over));

  const fs::path job = Job("LINE1");
  const std::string atLimit = LongFilekpLine(job.string(), 16384) + "\r\n";
  EXPECT_EQ(WhilePumping([&] { return SendAndRead(port, atLimit); }), FilekpReply(0));
  EXPECT_FALSE(fs::exists(job));
  EXPECT_EQ(Calls("FPKJ"), 1);
}

TEST_F(ErpBadInput, SlowOrEndlessClientsAreClosed) {
  // A client that never completes its request is told so after the read time-out.
  ErpServiceOptions options;
  options.readTimeoutMs = 300;
  Start(options);
  const int stalled = Connect(service_->Port());
  ASSERT_TRUE(SendAll(stalled, Gbk("<business>\n<id>filekp</id>\n")));
  EXPECT_EQ(ReadToEnd(stalled), Gbk(kErpIncomplete));
  ::close(stalled);

  // Many short lines beyond the request limit end the connection, however long the sending takes.
  options.readTimeoutMs = 10 * 60 * 1000;
  options.idleTimeoutMs = 10 * 60 * 1000;
  options.maxRequestBytes = 64 * 1024;
  Start(options);
  const int port = service_->Port();
  std::string many;
  while (many.size() < 80 * 1024) many += "<pad>0123456789</pad>\n";
  EXPECT_EQ(WhilePumping([&] { return SendAndRead(port, many); }), Gbk(kErpTooLong));

  const std::string log = DayLog();
  EXPECT_NE(log.find("ERP请求在时限内未读完，连接关闭"), std::string::npos) << log;
  EXPECT_NE(log.find("ERP请求超过65536字节，连接关闭"), std::string::npos) << log;
  EXPECT_EQ(Calls("FPKJ"), 0);
}

// When every place is taken, the new connection waits for one: the connection that has waited
// longest without a whole request, once past its grace, gives way to it; when every place holds a
// whole request, the new one is answered busy after its wait.
TEST_F(ErpBadInput, ConnectionsBeyondTheCapMakeRoomOrAreAnsweredBusy) {
  // The newcomer waits as long as it takes for the oldest to pass its grace.
  ErpServiceOptions options;
  options.maxConnections = 2;
  options.graceMs = 300;
  options.queueMs = 10 * 60 * 1000;
  options.idleTimeoutMs = 10 * 60 * 1000;
  Start(options);
  int port = service_->Port();

  const int a = Connect(port);
  ASSERT_TRUE(SendAll(a, "<business>\n"));
  ASSERT_TRUE(PumpUntil([&] { return service_->GetCounters().open == 1; }));
  const int b = Connect(port);
  ASSERT_TRUE(SendAll(b, "<business>\n"));
  ASSERT_TRUE(PumpUntil([&] { return service_->GetCounters().open == 2; }));
  // A valid client comes: the oldest unfinished connection (a) is answered busy and closed for it,
  // b keeps its place.
  const fs::path job = Job("FREE1");
  EXPECT_EQ(WhilePumping([&] { return SendAndRead(port, FilekpRequest(job.string())); }), FilekpReply(0));
  EXPECT_EQ(ReadToEnd(a, std::chrono::seconds(5)), Gbk("ERR:(-1)服务正忙"));
  EXPECT_EQ(service_->GetCounters().evicted, 1);
  pollfd p{b, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // b is still open and unanswered
  ::close(a);
  ::close(b);
  ASSERT_TRUE(PumpUntil([&] { return service_->GetCounters().open == 0; }));

  // Two whole requests wait for the window's thread (no events handled): nothing can give way, and
  // the newcomer is answered busy once its wait is over.
  options.queueMs = 1000;
  Start(options);
  port = service_->Port();
  const int c = Connect(port);
  const int d = Connect(port);
  ASSERT_TRUE(SendAll(c, Request("sendheart")));
  ASSERT_TRUE(SendAll(d, Request("sendheart")));
  const auto start = std::chrono::steady_clock::now();
  while (service_->GetCounters().handed < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(service_->GetCounters().handed, 2);
  const int third = Connect(port);
  EXPECT_EQ(ReadToEnd(third), Gbk("ERR:(-1)服务正忙"));
  ::close(third);
  EXPECT_EQ(WhilePumping([&] { return ReadToEnd(c); }), std::string());
  EXPECT_EQ(WhilePumping([&] { return ReadToEnd(d); }), std::string());
  ::close(c);
  ::close(d);
  EXPECT_EQ(Calls("FPKJ"), 1);
}

// When the places are full, the address that holds the most of them gives way, and of equals the
// connection that sent the fewest bytes of whole lines: newcomers from ever new addresses push out
// the flood of one address, never the steady sender of another. A flooder that gave way and is
// still sending can go on for a while without a reset and reads the busy text.
TEST_F(ErpBadInput, TheFloodGivesWayNotTheSteadySenderAndReadsTheBusyText) {
  ErpServiceOptions options;
  options.maxConnections = 4;  // and so 3 per address
  options.graceMs = 1500;
  // Only giving way ends a connection here, and one that gave way is read until its client closes.
  options.idleTimeoutMs = 10 * 60 * 1000;
  options.evictedDrainMs = 10 * 60 * 1000;
  Start(options);
  const int port = service_->Port();

  // The flood comes first: a connection past its grace may give way to a newcomer while the others
  // are still in theirs, and the steady sender must not be the first past it on a slow machine.
  std::vector<int> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(Connect(port, "127.0.0.2"));
    ASSERT_TRUE(SendAll(flood.back(), "<"));
  }
  ASSERT_TRUE(PumpUntil([&] { return service_->GetCounters().open == 3; }));
  const int steady = Connect(port, "127.0.0.1");
  const std::string head = Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<business>\r\n");
  ASSERT_TRUE(SendAll(steady, head));
  // Every byte sent so far has been read: the progress of each is known.
  ASSERT_TRUE(PumpUntil([&] {
    const auto c = service_->GetCounters();
    return c.open == 4 && c.received == static_cast<long long>(head.size()) + 3;
  }));

  // Three newcomers, each from an address of its own, each sending a byte: once the flood is past
  // its grace, each takes a flooder's place.
  std::vector<int> late;
  for (int i = 3; i <= 5; ++i) {
    late.push_back(Connect(port, ("127.0.0." + std::to_string(i)).c_str()));
    ASSERT_TRUE(SendAll(late.back(), "<"));
    ASSERT_TRUE(PumpUntil([&] { return service_->GetCounters().evicted == i - 2; }));
  }
  pollfd p{steady, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the steady sender was told to go";

  // Every flooder of 127.0.0.2 gave way (the address held the most places); the first goes on
  // sending pieces, each taken without a reset, and then reads the busy text.
  for (std::size_t i = 0; i < flood.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 0)
      for (int piece = 0; piece < 4; ++piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_TRUE(SendAll(flood[i], "<pad>piece</pad>\r\n")) << "reset after " << piece << " pieces";
      }
    EXPECT_EQ(ReadToEnd(flood[i], std::chrono::seconds(10)), Gbk(kErpBusy));
    ::close(flood[i]);
  }

  // The steady sender finishes its request and is served.
  const fs::path job = Job("STEADY1");
  ASSERT_TRUE(SendAll(steady, Gbk("   <id>filekp</id>\r\n\t<filename>" + job.string() + "</filename>\r\n")));
  ASSERT_TRUE(SendAll(steady, Gbk("</business>\r\n")));
  EXPECT_EQ(WhilePumping([steady] { return ReadToEnd(steady); }), FilekpReply(0));
  ::close(steady);
  for (const int fd : late) ::close(fd);
  EXPECT_FALSE(fs::exists(job));
  EXPECT_EQ(Calls("FPKJ"), 1);
}

// 100 connections that send nothing: one address gets only its own places, so another client is
// served at once, and a newcomer of the same address takes the place of its oldest silent one.
// Silence ends a connection after the idle time: one that never sent a byte is closed without a
// reply, one silent in the middle of its request is told it is incomplete.
TEST_F(ErpBadInput, IdleConnectionsDoNotKeepOutAValidClient) {
  ErpServiceOptions options;
  options.idleTimeoutMs = 10 * 60 * 1000;  // the silent ones keep their places while the test looks
  options.graceMs = 300;
  Start(options);
  int port = service_->Port();

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = Connect(port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Past their grace, the address's waiting ones take the places of its oldest silent ones; the
  // rest are answered busy at once.
  ASSERT_TRUE(PumpUntil([&] {
    const auto c = service_->GetCounters();
    return c.evicted + c.busy >= 100 - options.maxPerPeer;
  }));
  EXPECT_EQ(service_->GetCounters().open, options.maxPerPeer);

  const auto serve = [&](const char* from, const fs::path& job) {
    return WhilePumping([&] {
      const int fd = Connect(port, from);
      SendAll(fd, FilekpRequest(job.string()));
      const auto got = ReadToEnd(fd);
      ::close(fd);
      return got.value_or("reset");
    });
  };
  EXPECT_EQ(serve("127.0.0.1", Job("IDLE1")), FilekpReply(0));
  EXPECT_EQ(serve("127.0.0.2", Job("IDLE2")), FilekpReply(0));
  EXPECT_EQ(Calls("FPKJ"), 2);

  // The silent ones are closed unserved: answered busy when they made room for a newer one, and the
  // rest, once their clients close, without a reply.
  for (const int fd : idle) ::shutdown(fd, SHUT_WR);
  int busy = 0;
  int unanswered = 0;
  for (const int fd : idle) {
    const auto got = WhilePumping([fd] { return ReadToEnd(fd); });
    if (got && *got == Gbk("ERR:(-1)服务正忙")) ++busy;
    else if (got && (got->empty() || *got == Gbk(kErpIncomplete))) ++unanswered;
    ::close(fd);
  }
  EXPECT_EQ(busy, 100 - options.maxPerPeer + 1);
  EXPECT_EQ(unanswered, options.maxPerPeer - 1);
  ASSERT_TRUE(PumpUntil([&] { return service_->GetCounters().open == 0; }));
  EXPECT_EQ(service_->GetCounters().dispatched, 2);

  options.idleTimeoutMs = 300;
  Start(options);
  port = service_->Port();
  const int silent = Connect(port);
  const int stalled = Connect(port);
  ASSERT_TRUE(SendAll(stalled, Gbk("<business>\n<id>filekp</id>\n")));
  EXPECT_EQ(WhilePumping([silent] { return ReadToEnd(silent); }), std::string());
  EXPECT_EQ(WhilePumping([stalled] { return ReadToEnd(stalled); }), Gbk(kErpIncomplete));
  ::close(silent);
  ::close(stalled);
  EXPECT_EQ(Calls("FPKJ"), 2);
}

TEST_F(ErpBadInput, ThousandsOfConnectionsOpenedAndDropped) {
  Start();
  const int port = service_->Port();
  std::atomic<long long> connected{0};
  WhilePumping([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([port, t, &connected] {
        for (int i = 0; i < 300; ++i) {
          const int fd = Connect(port);
          if (fd < 0) continue;
          ++connected;
          if ((i + t) % 3 == 1) SendAll(fd, "<business><id>filekp</id>");
          if ((i + t) % 3 == 2) SendAll(fd, std::string(100, '\xfe'));
          ::close(fd);
        }
      });
    }
    for (auto& th : threads) th.join();
    return 0;
  });
  // The service takes every one of them from its queue and ends each.
  EXPECT_GE(connected, 2000);
  EXPECT_TRUE(PumpUntil([&] {
    const auto c = service_->GetCounters();
    return c.accepted == connected && c.open == 0;
  })) << service_->GetCounters().accepted << " of " << connected << ", open " << service_->GetCounters().open;
  EXPECT_EQ(service_->GetCounters().dispatched, 0);

  const fs::path job = Job("STILL1");
  EXPECT_EQ(Ask(FilekpRequest(job.string())), FilekpReply(0));
  EXPECT_EQ(Calls("FPKJ"), 1);
}

}  // namespace
}  // namespace erp_test
