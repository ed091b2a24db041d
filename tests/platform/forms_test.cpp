// Start-up failure in the window layer: reported, and the window still opens and closes.

#include "platform/forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/report.h"

namespace fp {

namespace {

bool Closed = false;

class TFailingForm : public TForm {
 public:
  TFailingForm() {
    Caption = L"File Processor test";
    ClientWidth = 200;
    ClientHeight = 100;
  }

 protected:
  void FormCreate() override { throw EDatabaseError("Error loading MIDAS.DLL"); }
  void FormClose() override { Closed = true; }
};

TEST(FormsTest, AStartUpErrorIsReportedAndTheWindowStillClosesNormally) {
  std::vector<std::string> Reports;
  SetExceptionReporter([&](const std::string& Text) { Reports.push_back(Text); });

  TApplication App;
  Application = &App;
  App.Initialize();
  TFailingForm* Form = nullptr;
  App.CreateForm(Form);
  ASSERT_NE(Form, nullptr);
  EXPECT_EQ(Reports, std::vector<std::string>{"Error loading MIDAS.DLL"});

  Form->Close();
  App.Run();  // returns once the window has closed
  EXPECT_TRUE(Closed);
  SetExceptionReporter(nullptr);
  Application = nullptr;
}

}  // namespace

}  // namespace fp
