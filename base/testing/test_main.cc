// The main of every test binary: gtest's own, except that a run in which every selected test
// skipped itself (it needs root, or a tool this machine lacks) ends with kSkippedCode, which
// ctest reports as skipped. Only the exit code tells: a run with a failure ends with 1
// whatever else it printed.
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedCode = 77;
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (failed == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) {
    return kSkippedCode;
  }
  return failed;
}
