// A host that exits without delivering "ShuttingDown": the plug-in's
// process-wide objects are destroyed at exit while its worker thread runs.
// The engine must stop and wait for the worker itself, so that the process
// ends cleanly instead of crashing or hanging in the destruction.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "hostsim/host.h"

namespace {

using namespace std::chrono_literals;

TEST(UnloadTest, ExitWithoutShuttingDownEndsCleanly) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    hostsim::Host host;
    if (!host.load()) _exit(3);
    host.setAutoShutdown(false);
    host.initialize(hostsim::argumentsXml());
    // The worker is running and waiting for requests.
    if (!host.waitForLog([](const hostsim::LogLine& l) { return l.format == u"NEManager::ThreadProc"; }, 5s)) _exit(4);
    std::exit(0);  // runs the plug-in's static destructors; `host` is never destroyed
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // polling the child's state, bounded by the deadline
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process hung at exit";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
