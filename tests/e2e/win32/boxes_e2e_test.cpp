// Error boxes of the real program under a stream of problems: two folders named like text
// files and a file held by another program. One box at a time, collection goes on while it
// is open, and closing the window with a box open ends the program.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "tests/e2e/program.h"
#include "tests/e2e/win32/windows_of.h"
#include "tests/e2e/window.h"

namespace fp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(ReportBoxesE2ETest, OneBoxAtATimeCollectionGoesOnAndClosingWithABoxOpenEnds) {
  TProgramRun Run{"boxes"};
  TTempDir Scratch{"boxes-scratch"};
  Run.Start();
  ASSERT_TRUE(Run.WaitUntilWatching());

  // Held before it enters the folder, so every scan meets it and the worker keeps rescanning.
  const fs::path Outside = Scratch.Path() / "held.txt";
  std::ofstream(Outside, std::ios::binary) << "held";
  THolder Holder("read", Outside);
  ASSERT_TRUE(Holder.WaitHolding());
  fs::rename(Outside, Run.Folder() / "held.txt");
  fs::create_directory(Run.Folder() / "x.txt");
  fs::create_directory(Run.Folder() / "y.txt");

  int MostBoxes = 0;
  auto CountBoxes = [&] {
    const int Boxes = CountProcessWindows(Run.Process(), L"#32770");
    MostBoxes = std::max(MostBoxes, Boxes);
    return Boxes;
  };
  ASSERT_TRUE(WaitUntil([&] { return CountBoxes() > 0; }, 60s)) << "no report came";
  HWND Box = FindProcessWindow(Run.Process(), L"#32770");
  ASSERT_NE(Box, nullptr);
  wchar_t Caption[64] = {};
  GetWindowTextW(Box, Caption, 64);
  EXPECT_EQ(std::wstring(Caption), L"File Processor");
  std::wstring Text;
  ASSERT_TRUE(WaitUntil([&] { return !(Text = DialogText(Box)).empty(); }, 60s));
  EXPECT_NE(Text.find(L"Cannot open file"), std::wstring::npos);

  // The box stays open: new files are still collected, and no second box joins it.
  Run.Write("during.txt", "written while a box is open");
  EXPECT_TRUE(WaitUntil(
      [&] {
        CountBoxes();
        return !fs::exists(Run.Folder() / "during.txt");
      },
      60s))
      << "collection stopped behind the box";
  EXPECT_LE(MostBoxes, 1) << "boxes opened on top of each other";
  EXPECT_TRUE(IsWindow(Box)) << "the box went away by itself";

  CloseMainWindow(Run.Process());
  EXPECT_EQ(Run.WaitForExit(60s), 0) << "closing the window with a box open did not end it";
  EXPECT_TRUE(fs::exists(Run.Folder() / "held.txt"));
}

}  // namespace

}  // namespace fp
