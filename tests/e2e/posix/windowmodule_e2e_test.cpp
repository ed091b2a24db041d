// The Linux program without its window module, as on a machine without GTK: it starts all the
// same, windowless, says why once, and stops on a signal; it loads GTK only for a display; and
// its reports on standard error spell a name's controls and direction marks out.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/program.h"

namespace fp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string Mapped(unsigned long Pid) {
  return ReadWhole("/proc/" + std::to_string(Pid) + "/maps");
}

TEST(WindowModuleTest, WithoutTheModuleItRunsWindowlessAndWithoutADisplayItLoadsNoToolkit) {
  struct TCase {
    const char* Name;
    bool RemoveModule;
    const char* Notice;
  };
  for (const TCase Case :
       {TCase{"no module, a display named", true, "window module could not be loaded"},
        TCase{"no display", false, "no display could be opened"}}) {
    SCOPED_TRACE(Case.Name);
    TProgramRun Run(Case.RemoveModule ? "nomodule" : "nodisplay-maps");
    if (Case.RemoveModule) fs::remove(Run.Folder() / WindowModule);
    // Without the module, a display is named all the same: the one it would have opened.
    const char* Display = std::getenv("DISPLAY");
    Run.Start(/*WithDisplay=*/false, Case.RemoveModule ? (Display ? Display : ":0") : nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Run.Errors().find(Case.Notice) != std::string::npos; }, 60s))
        << Run.Errors();
    ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();
    EXPECT_EQ(Mapped(Run.Process().Id()).find("libgtk-3"), std::string::npos)
        << "the toolkit was loaded without a window";
    ASSERT_EQ(kill(static_cast<pid_t>(Run.Process().Id()), SIGTERM), 0);
    EXPECT_EQ(Run.WaitForExit(60s), 0) << Run.Errors();
  }
}

TEST(StandardErrorReportTest, ANamesControlsAndDirectionMarksAreSpelledOutNotWritten) {
  TProgramRun Run("escaped");
  Run.Start(/*WithDisplay=*/false);
  ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();
  // A folder is left and reported by name: an escape sequence that would clear the terminal,
  // and an override that would show "txt.exe" backwards.
  fs::create_directory(Run.Folder() /
                       "a\x1B[2J\xE2\x80\xAE"
                       "exe.txt");
  ASSERT_TRUE(WaitUntil([&] { return Run.Errors().find("exe.txt") != std::string::npos; }, 60s))
      << Run.Errors();
  const std::string Errors = Run.Errors();
  EXPECT_NE(Errors.find("a\\x1B[2J\\u{202E}exe.txt"), std::string::npos) << Errors;
  EXPECT_EQ(Errors.find('\x1B'), std::string::npos) << "a raw escape was written";
  EXPECT_EQ(Errors.find("\xE2\x80\xAE"), std::string::npos) << "a raw override was written";
  Run.RequestClose();
  EXPECT_EQ(Run.WaitForExit(60s), 0) << Run.Errors();
}

}  // namespace

}  // namespace fp
