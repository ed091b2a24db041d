#pragma once
// The application object and the main window. Main thread only, unless a member says otherwise.

#include <filesystem>
#include <memory>
#include <string>

namespace fp {

class TApplication;

// A top-level window with a caption and a client area, and the two hooks of its life.
// OnCreate runs once, after the window exists (or after it failed to open, when there is no
// display); OnClose runs when the user closes it, and closing it ends the message loop.
class TForm {
 public:
  TForm();
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  std::wstring Caption;
  int Left = 0;
  int Top = 0;
  int ClientWidth = 0;
  int ClientHeight = 0;

  // Asks the window to close, as the user would. Any thread.
  void Close();

 protected:
  virtual void FormCreate() {}
  virtual void FormClose() {}

 private:
  friend class TApplication;
  friend struct TFormAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TApplication {
 public:
  // Marks the calling thread as the main thread and prepares the window system.
  void Initialize();
  bool MainFormOnTaskBar = false;

  // Constructs the form, opens its window and runs its OnCreate. An error from OnCreate is
  // shown with ShowException (report.h) and does not stop the window from opening.
  template <class Form>
  void CreateForm(Form*& Reference) {
    auto Made = std::make_unique<Form>();
    Reference = Made.get();
    Adopt(std::move(Made));
  }

  // Runs the message loop until the main window has closed, serving hand-offs while idle.
  void Run();

  // Whether the run ended because the display was lost (Linux): the window then closed as if
  // the user had closed it, and the program ends with DisplayLostExitCode.
  bool DisplayLost() const;

  // Full path of the running executable.
  std::filesystem::path ExeName() const;

 private:
  void Adopt(std::unique_ptr<TForm> Form);
  std::unique_ptr<TForm> mainForm_;
};

extern TApplication* Application;

// The exit code of a program whose display was lost, after the same shutdown as a closed window.
constexpr int DisplayLostExitCode = 3;

}  // namespace fp
