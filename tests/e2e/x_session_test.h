#pragma once
// The fixture that the suites on an X session share: one X session (Xvfb with
// openbox) for the whole suite, started before its first test and ended after
// its last; a temp folder, a page driver and a launcher run for each test. A
// failed test leaves a screenshot of the screen in its artifacts folder and
// prints the launcher's output.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "tests/e2e/harness.h"

namespace vtl::e2e {

template <class Base = testing::Test>
class OnXSession : public Base {
 protected:
  static void SetUpTestSuite() {
    x_ = new XSession(artifacts(std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                                "-x-session"));
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  // A suite's own TearDown calls this one last.
  void TearDown() override {
    if (testing::Test::HasFailure()) {
      x_->screenshot(shots() / "failure.png");
      std::cerr << "--- launcher output ---\n" << log() << "---\n";
    }
    run_.reset();
  }

  // This test's artifacts folder.
  static std::filesystem::path shots() {
    return artifacts(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string log() const { return test::read_file(dir_.path() / "launcher.log"); }

  inline static XSession* x_ = nullptr;
  test::TempDir dir_;
  PageDriver driver_;
  std::unique_ptr<LauncherRun> run_;
};

}  // namespace vtl::e2e
