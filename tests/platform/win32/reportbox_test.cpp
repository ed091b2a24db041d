// The report boxes on Windows, through a box of the test's own in place of MessageBoxW: one
// box at a time, later reports folded into the next, every one of them read in the boxes that
// follow, hand-offs served while a box is open, and closing the window with a box open ends
// both.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/forms.h"
#include "platform/report.h"
#include "platform/thread.h"
#include "tests/support/lambdathread.h"

namespace fp {

using namespace std::chrono_literals;

namespace {

class TPlainForm : public TForm {
 public:
  TPlainForm() {
    Caption = L"File Processor test";
    ClientWidth = 200;
    ClientHeight = 100;
  }
  bool Closed = false;

 protected:
  void FormClose() override { Closed = true; }
};

// Serves the thread's messages, as a box's modal loop does, until Done holds; false when the
// limit passed first.
bool ServeMessagesUntil(const std::function<bool()>& Done) {
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG Message;
    while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
      if (Message.message == WM_QUIT) {
        // A modal loop leaves on WM_QUIT and passes it on to the loop outside.
        PostQuitMessage(static_cast<int>(Message.wParam));
        return Done();
      }
      TranslateMessage(&Message);
      DispatchMessageW(&Message);
    }
  }
  return true;
}

std::exception_ptr Error(const char* Text) {
  return std::make_exception_ptr(std::runtime_error(Text));
}

TEST(ReportBoxTest, OneBoxAtATimeHandOffsGoOnWhileItIsOpenAndClosingEndsIt) {
  struct TShown {
    std::string Caption, Text;
  };
  std::vector<TShown> Shown;
  int Open = 0, MostOpen = 0;
  bool Dismissed = false, WorkerEndedWhileOpen = false, ClosedWhileOpen = false;
  std::atomic<bool> Stored{false}, WorkerEnded{false};
  TPlainForm* Form = nullptr;

  // Reports while the first box is open, with a store between them that must not wait for it.
  TLambdaThread Worker([&](TLambdaThread& Self) {
    ShowException(Error("Cannot open file x.txt"));
    ShowException(Error("Cannot open file y.txt"));
    Self.Synchronize([&] { Stored = true; });
    ShowException(Error("Cannot open file x.txt"));
    ShowException(Error("Cannot open file z.txt"));
    WorkerEnded = true;
  });

  SetReportBox({[&](const std::string& Caption, const std::string& Text) {
                  Shown.push_back({Caption, Text});
                  MostOpen = std::max(MostOpen, ++Open);
                  Dismissed = false;
                  if (Shown.size() == 1) {
                    Worker.Start();
                    WorkerEndedWhileOpen = ServeMessagesUntil([&] { return WorkerEnded.load(); });
                  } else {
                    Form->Close();
                    ClosedWhileOpen = ServeMessagesUntil([&] { return Dismissed; });
                  }
                  --Open;
                },
                [&] { Dismissed = true; }});

  TApplication App;
  Application = &App;
  App.Initialize();
  App.CreateForm(Form);
  ShowException(Error("Cannot open file w.txt"));
  App.Run();  // returns once the window has closed

  ASSERT_EQ(Shown.size(), 2u);
  for (const auto& Box : Shown) EXPECT_EQ(Box.Caption, "File Processor") << Box.Text;
  EXPECT_EQ(Shown[0].Text, "Cannot open file w.txt");
  EXPECT_EQ(Shown[1].Text,
            "Cannot open file x.txt\n\nCannot open file y.txt\n\nCannot open file z.txt");
  EXPECT_EQ(MostOpen, 1) << "a box opened inside another";
  EXPECT_TRUE(WorkerEndedWhileOpen) << "the worker's store waited for the box";
  EXPECT_TRUE(Stored.load());
  EXPECT_TRUE(ClosedWhileOpen) << "closing the window did not end the open box";
  EXPECT_TRUE(Form->Closed);
  SetReportBox({});
  Application = nullptr;
}

TEST(ReportBoxTest, TenReportsWhileABoxIsOpenAreEachReadInTheBoxesThatFollow) {
  std::vector<std::string> Shown;
  TPlainForm* Form = nullptr;
  std::vector<std::string> Ten;
  for (int I = 1; I <= 10; ++I) Ten.push_back("Cannot open file " + std::to_string(I) + ".txt");
  SetReportBox({[&](const std::string&, const std::string& Text) {
                  Shown.push_back(Text);
                  if (Shown.size() == 1)
                    for (const auto& Report : Ten) ShowException(Error(Report.c_str()));
                  if (Shown.size() == 3) Form->Close();
                },
                [] {}});
  TApplication App;
  Application = &App;
  App.Initialize();
  App.CreateForm(Form);
  ShowException(Error("Cannot open file w.txt"));
  App.Run();

  const auto Box = [&](std::size_t From, std::size_t Following) {
    return ReportBoxText({Ten.begin() + static_cast<long>(From),
                          Ten.begin() + static_cast<long>(From + ReportsPerBox)},
                         Following, 0);
  };
  ASSERT_EQ(Shown.size(), 3u);
  EXPECT_EQ(Shown[0], "Cannot open file w.txt");
  EXPECT_EQ(Shown[1], Box(0, 5)) << "the first five, and that five follow";
  EXPECT_EQ(Shown[2], Box(5, 0)) << "the other five";
  SetReportBox({});
  Application = nullptr;
}

}  // namespace

}  // namespace fp
