// The tracked worker threads that the program lets end before it frees what they use.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "FndTestUtil.h"
#include "Gbk.h"
#include "LogFile.h"
#include "WorkerThreads.h"

namespace {

// Four workers block on a shared future, and a separate thread calls JoinAll before the gate
// opens. seenByJoin records done right after JoinAll returns, so a JoinAll that returned early
// would record fewer than 4.
TEST(WorkerThreadsTest, JoinAllReturnsOnlyAfterEveryWorkerEnded) {
  WorkerThreads group;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Start([open, &done] {
      open.wait();
      done++;
    }));
  }
  EXPECT_EQ(group.Running(), 4u);
  std::atomic<int> seenByJoin{-1};
  std::thread joiner([&] {
    group.JoinAll();
    seenByJoin = done.load();
  });
  gate.set_value();
  joiner.join();
  EXPECT_EQ(seenByJoin.load(), 4);
  EXPECT_EQ(group.Running(), 0u);

  // The group takes new workers after a JoinAll.
  std::promise<int> result;
  // The group takes a new worker after JoinAll, and the result travels back through the promise.
  ASSERT_TRUE(group.Start([&result] { result.set_value(7); }));
  EXPECT_EQ(result.get_future().get(), 7);
  group.JoinAll();
}

TEST(WorkerThreadsTest, WhatAWorkerHoldsIsReleasedWhenItEnds) {
  WorkerThreads group;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // The moved capture is the only owner of the int, so the expired weak_ptr shows the worker's
  // callable was destroyed by the time JoinAll returned.
  ASSERT_TRUE(group.Start([held = std::move(held)] {}));
  group.JoinAll();
  EXPECT_TRUE(watch.expired());
}

TEST(WorkerThreadsTest, AnExceptionEndsOnlyItsWorkerAndIsLogged) {
  fndtest::ScratchDir dir;
  // TMPDIR points at the scratch folder only while this test runs.
  fndtest::ScopedEnv env("TMPDIR", dir.str());
  WorkerThreads group;
  // The thrown exception ends only this worker; the next Start still runs, and the message is
  // found in the log folder.
  ASSERT_TRUE(group.Start([] { throw std::runtime_error("disk gone"); }));
  group.JoinAll();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Start([&] { ran = true; }));
  group.JoinAll();
  EXPECT_TRUE(ran);
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(LogFolderPath())) {
    log += plat::GbkToUtf8(fndtest::ReadFile(e.path()));
  }
  EXPECT_NE(log.find("disk gone"), std::string::npos);
}

TEST(WorkerThreadsTest, ClosedGroupRefusesWorkersAndAWorkerCannotWaitForItsGroup) {
  WorkerThreads group;
  std::promise<bool> threw;
  // JoinAll called from inside one of the group's own workers throws std::logic_error and does not
  // wait for itself. After Close, Start returns false and nothing runs.
  ASSERT_TRUE(group.Start([&] {
    try {
      group.JoinAll();
      threw.set_value(false);
    } catch (const std::logic_error&) {
      threw.set_value(true);
    }
  }));
  EXPECT_TRUE(threw.get_future().get());
  group.Close();
  EXPECT_FALSE(group.Start([] {}));
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
