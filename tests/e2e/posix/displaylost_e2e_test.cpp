// A display lost under the running program is its window closing: the same shutdown, a line on
// standard error and the exit code for it, also in the middle of a large store; the next start
// gets the folder's lock and collects the file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/forms.h"
#include "tests/e2e/program.h"
#include "tests/e2e/window.h"

namespace fp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An X server of the test's own, so that killing it takes no other test's windows along.
class TOwnDisplay {
 public:
  TOwnDisplay() : scratch_("own-display") {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    TChildOptions Options;
    // -displayfd: the server takes a free number itself and writes it once it listens.
    Options.StdoutFile = scratch_.Path() / "number";
    server_ = std::make_unique<TChildProcess>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                 "800x600x24"},
        Options);
    WaitUntil(
        [&] {
          std::ifstream In(Options.StdoutFile);
          std::string Number;
          if (std::getline(In, Number) && !Number.empty()) name_ = ":" + Number;
          return !name_.empty() || server_->WaitForExit(0ms);
        },
        60s);
  }
  ~TOwnDisplay() { Kill(); }
  const std::string& Name() const { return name_; }
  void Kill() {
    if (!server_) return;
    server_->Kill();
    server_->WaitForExit(60s);
    server_.reset();
  }

 private:
  TTempDir scratch_;
  std::unique_ptr<TChildProcess> server_;
  std::string name_;
};

// The test's own view of the display follows the program's.
class TDisplayVariable {
 public:
  explicit TDisplayVariable(const std::string& Name) {
    if (const char* Old = getenv("DISPLAY")) old_ = Old;
    setenv("DISPLAY", Name.c_str(), 1);
  }
  ~TDisplayVariable() {
    if (old_.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

struct TLossCase {
  const char* Name;
  bool DuringLargeStore;
};

TEST(DisplayLostTest, TheProgramShutsDownAsForAClosedWindowAndTheNextStartCollects) {
  for (const TLossCase Case :
       {TLossCase{"idle", false}, TLossCase{"during a store in steps", true}}) {
    SCOPED_TRACE(Case.Name);
    TOwnDisplay Display;
    if (Display.Name().empty()) GTEST_SKIP() << "no Xvfb to start a display of the test's own";
    TDisplayVariable Variable(Display.Name());
    TProgramRun Run(std::string("displaylost-") + (Case.DuringLargeStore ? "store" : "idle"));
    Run.Start(/*WithDisplay=*/true, Display.Name().c_str());
    ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();

    // Larger than one hand-off holds, so that it is stored in steps, each flushed.
    constexpr std::uintmax_t Size = 320u << 20;
    if (Case.DuringLargeStore) {
      TTempDir Aside("displaylost-aside");
      {
        std::ofstream Out(Aside.Path() / "big.txt", std::ios::binary);
        const std::string Block(1 << 20, 'x');
        for (std::uintmax_t Written = 0; Written < Size; Written += Block.size()) Out << Block;
      }
      const auto Before = fs::file_size(Run.Archive());
      fs::rename(Aside.Path() / "big.txt", Run.Folder() / "big.txt");
      bool UnderWay = false;
      ASSERT_TRUE(WaitUntil(
          [&] {
            std::error_code Error;
            UnderWay = fs::file_size(Run.Archive(), Error) > Before &&
                       fs::exists(Run.Folder() / "big.txt", Error);
            return UnderWay || !fs::exists(Run.Folder() / "big.txt", Error);
          },
          60s));
      if (!UnderWay) GTEST_SKIP() << "the store ended before it was seen under way";
    }
    Display.Kill();

    EXPECT_EQ(Run.WaitForExit(60s), DisplayLostExitCode) << Run.Errors();
    EXPECT_NE(Run.Errors().find("the display was lost"), std::string::npos) << Run.Errors();
    // Whatever the store had written and not committed is cut off: the archive is sound.
    EXPECT_EQ(Run.Holdtext({"verify", Run.Archive().string()}), 0);

    // The lock went with it: a new start on the folder watches it and collects what is there.
    Run.Start(/*WithDisplay=*/false);
    ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();
    if (Case.DuringLargeStore) {
      EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Run.Folder() / "big.txt"); }, 120s))
          << Run.Errors();
      bool Listed = false;
      for (const auto& Record : Run.List())
        Listed = Listed || (Record.Key == Run.KeyOf("big.txt") && Record.Size == Size);
      EXPECT_TRUE(Listed) << "big.txt is not in the archive whole";
    }
    Run.RequestClose();
    EXPECT_EQ(Run.WaitForExit(60s), 0) << Run.Errors();
  }
}

}  // namespace

}  // namespace fp
