// Linked into the test executables built with norva_tests(... ENDS_ITS_PROCESSES): nothing a test
// starts outlives it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/reaper/reaper.h"

namespace test_support {
namespace {

// WebKit's helper processes for the web views that this very process made (a page run in the
// test's own process): they serve it while it runs and end with it, so they are no test's.
bool web_engine_helper_of_ours(const Process& p) {
  if (p.parent != ::getpid()) return false;
  std::error_code ec;
  const std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec).string();
  return exe.find("/webkit2gtk-") != std::string::npos;
}

// After each test: whatever it started and left running is ended, and the test fails for it.
class NothingOutlivesItsTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    try {
      const std::vector<Process> left =
          end_processes_below_us(std::chrono::seconds(10), web_engine_helper_of_ours);
      if (!left.empty())
        ADD_FAILURE() << "processes the test started were still running at its end (now ended):\n"
                      << describe(left);
    } catch (...) {  // only an allocation can fail here; the check lets nothing out
      ADD_FAILURE() << "ending the processes the test left running failed";
    }
  }
};

// From the start of the test executable, before any test starts a process.
[[maybe_unused]] const bool kAdopted = [] {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::testing::UnitTest::GetInstance()->listeners().Append(new NothingOutlivesItsTest);
  return true;
}();

}  // namespace
}  // namespace test_support

// Named by the link of the executables that take this file.
extern "C" const int norva_test_reaper_anchor = 1;
