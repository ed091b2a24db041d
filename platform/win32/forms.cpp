// The window layer on Windows: one top-level window; the message loop also waits on the
// hand-off signal, and a posted message wakes modal loops (message boxes) to serve hand-offs.
//
// Error reports are shown from a message of their own, never from inside a hand-off: a box
// opened by the hand-off runner would hold up every hand-off queued behind it, and its modal
// loop would run the runner again and open the next box inside the first. So one box is open
// at a time, reports that come meanwhile wait and are folded into the next, and closing the
// window while a box is open ends the box first and then closes from the top of the loop.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "format/displayed.h"
#include "platform/exceptions.h"
#include "platform/forms_internal.h"
#include "platform/thread.h"
#include "platform/win32/oserror.h"

namespace fp {

namespace {

constexpr UINT WM_APP_SYNCHRONIZE = WM_APP + 1;
constexpr UINT WM_APP_REPORT = WM_APP + 2;
constexpr wchar_t WindowClassName[] = L"TForm1";
constexpr char ReportCaption[] = "File Processor";

// Read by other threads to post to it.
std::atomic<HWND> MainWindow{nullptr};
std::atomic<bool> WakePosted{false};
TForm* CurrentForm = nullptr;

// The reports waiting for a box. Workers add to them; the main thread shows them.
std::mutex ReportLock;
TPendingReports PendingReports;
std::atomic<bool> ReportPosted{false};
// Set once the form starts closing: later reports go to standard error, as nobody would
// see a box any more.
std::atomic<bool> Closing{false};
// Main thread only.
TReportBox ReplacedBox;
bool BoxOpen = false;
bool CloseRequested = false;

// The dots per inch of the screen the window opens on: the system's, which is the primary
// monitor's for a program that is aware of each monitor's.
int ScreenDpi() {
  HDC Screen = GetDC(nullptr);
  const int Dpi = Screen ? GetDeviceCaps(Screen, LOGPIXELSY) : 96;
  if (Screen) ReleaseDC(nullptr, Screen);
  return Dpi > 0 ? Dpi : 96;
}

void WakeMainWindow() {
  // One pending wake-up is enough: the handler runs everything queued so far.
  HWND Window = MainWindow.load();
  if (Window && !WakePosted.exchange(true)) PostMessageW(Window, WM_APP_SYNCHRONIZE, 0, 0);
}

void ShowBox(const std::string& Text) {
  if (ReplacedBox.Show) {
    ReplacedBox.Show(ReportCaption, Text);
    return;
  }
  // Unowned, so that the main window stays enabled and the user can still close it.
  MessageBoxW(nullptr, Utf8ToWide(Text).c_str(), Utf8ToWide(ReportCaption).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void DismissBox() {
  if (ReplacedBox.Dismiss) {
    ReplacedBox.Dismiss();
    return;
  }
  // The thread's only dialogs are report boxes.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND Window, LPARAM) WINAPI -> BOOL {
        wchar_t Class[16] = {};
        GetClassNameW(Window, Class, 16);
        if (std::wstring(Class) == L"#32770") EndDialog(Window, IDOK);
        return TRUE;
      },
      0);
}

// Each report on a line of its own, its names escaped as holdtext shows them, so that a name
// cannot rewrite the terminal or pass for another.
void PrintReport(const std::string& Text) {
  std::fprintf(stderr, "File Processor: %s\n", Displayed(Text).c_str());
}

void CloseForm(HWND Window) {
  Closing.store(true);
  if (CurrentForm) TFormAccess::Close(*CurrentForm);
  std::vector<std::string> Unseen;
  {
    std::lock_guard Guard(ReportLock);
    Unseen = PendingReports.Take();
  }
  for (const auto& Text : Unseen) PrintReport(Text);
  DestroyWindow(Window);
}

void ShowPendingReports(HWND Window) {
  ReportPosted.store(false);
  // The open box's own loop below shows them once the user has dismissed it.
  if (BoxOpen) return;
  BoxOpen = true;
  // A box lists a few reports; the others wait for the next box, so that every report is read
  // in a box of a size that fits the screen.
  while (!CloseRequested) {
    std::string Text;
    {
      std::lock_guard Guard(ReportLock);
      if (PendingReports.Empty()) break;
      const auto Reports = PendingReports.Take(ReportsPerBox);
      Text = ReportBoxText(Reports, PendingReports.Count(), PendingReports.TakeDropped());
    }
    ShowBox(Text);
  }
  BoxOpen = false;
  if (CloseRequested) CloseForm(Window);
}

LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
  switch (Message) {
    case WM_APP_SYNCHRONIZE:
      WakePosted.store(false);
      CheckSynchronize();
      return 0;
    case WM_APP_REPORT:
      ShowPendingReports(Window);
      return 0;
    case WM_CLOSE:
      // Closing from inside the box's modal loop would leave that loop running on a
      // destroyed window; the loop that opened the box closes once the box has gone.
      if (BoxOpen) {
        if (!CloseRequested) DismissBox();
        CloseRequested = true;
        return 0;
      }
      CloseForm(Window);
      return 0;
    case WM_DPICHANGED: {
      // Windows suggests the frame that keeps the window's size on the new monitor.
      const RECT* Suggested = reinterpret_cast<const RECT*>(LParam);
      SetWindowPos(Window, nullptr, Suggested->left, Suggested->top,
                   Suggested->right - Suggested->left, Suggested->bottom - Suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      MainWindow = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(Window, Message, WParam, LParam);
  }
}

}  // namespace

struct TForm::Impl {
  HWND Handle = nullptr;
};

TForm::TForm() : impl_(std::make_unique<Impl>()) {}

TForm::~TForm() {
  if (impl_->Handle && IsWindow(impl_->Handle)) DestroyWindow(impl_->Handle);
}

void TForm::Close() {
  if (impl_->Handle) PostMessageW(impl_->Handle, WM_CLOSE, 0, 0);
}

void TApplication::Initialize() {
  SetMainThread();
  WNDCLASSEXW Class{};
  Class.cbSize = sizeof Class;
  Class.lpfnWndProc = WindowProc;
  Class.hInstance = GetModuleHandleW(nullptr);
  Class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // The program's own icon is resource 1; an executable without one (a test) gets the default.
  Class.hIcon = LoadIconW(Class.hInstance, MAKEINTRESOURCEW(1));
  if (!Class.hIcon) Class.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  Class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  Class.lpszClassName = WindowClassName;
  if (!RegisterClassExW(&Class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    WinError<EOSError>("Cannot register the window class", {}, GetLastError());
  SetSyncWakeHook(WakeMainWindow);
}

void TApplication::Adopt(std::unique_ptr<TForm> Form) {
  mainForm_ = std::move(Form);
  CurrentForm = mainForm_.get();
  const DWORD Style = WS_OVERLAPPEDWINDOW;
  // With MainFormOnTaskBar the window is unowned and so owns its taskbar button.
  const DWORD ExStyle = MainFormOnTaskBar ? WS_EX_APPWINDOW : 0;
  // The form's sizes are at 96 dots per inch. The manifest declares the program DPI-aware, so
  // Windows no longer stretches the window: it is scaled here, and again on WM_DPICHANGED.
  const int Dpi = ScreenDpi();
  RECT Frame{0, 0, MulDiv(mainForm_->ClientWidth, Dpi, 96),
             MulDiv(mainForm_->ClientHeight, Dpi, 96)};
  AdjustWindowRectEx(&Frame, Style, FALSE, ExStyle);
  HWND Window =
      CreateWindowExW(ExStyle, WindowClassName, mainForm_->Caption.c_str(), Style, mainForm_->Left,
                      mainForm_->Top, Frame.right - Frame.left, Frame.bottom - Frame.top, nullptr,
                      nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!Window) WinError<EOSError>("Cannot create the main window", {}, GetLastError());
  mainForm_->impl_->Handle = Window;
  {
    std::lock_guard Guard(ReportLock);
    PendingReports = {};
  }
  Closing.store(false);
  CloseRequested = false;
  MainWindow.store(Window);
  ShowWindow(Window, SW_SHOWNORMAL);
  UpdateWindow(Window);
  TFormAccess::Create(*mainForm_);
}

void TApplication::Run() {
  if (!mainForm_) return;
  HANDLE Signal = reinterpret_cast<HANDLE>(SyncSignal().Handle());
  for (;;) {
    MSG Message;
    while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
      if (Message.message == WM_QUIT) {
        mainForm_->impl_->Handle = nullptr;
        CurrentForm = nullptr;
        return;
      }
      TranslateMessage(&Message);
      DispatchMessageW(&Message);
    }
    DWORD Woken =
        MsgWaitForMultipleObjectsEx(1, &Signal, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (Woken == WAIT_OBJECT_0) CheckSynchronize();
  }
}

// A Windows desktop does not go away under a running program.
bool TApplication::DisplayLost() const { return false; }

std::filesystem::path TApplication::ExeName() const {
  std::wstring Buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD Length = GetModuleFileNameW(nullptr, Buffer.data(), static_cast<DWORD>(Buffer.size()));
    if (Length < Buffer.size()) {
      Buffer.resize(Length);
      return Buffer;
    }
    Buffer.resize(Buffer.size() * 2);
  }
}

void ShowStandardReport(const std::exception_ptr&, const std::string& Text) {
  HWND Window = MainWindow.load();
  if (!Window || Closing.load()) {
    PrintReport(Text);
    return;
  }
  {
    std::lock_guard Guard(ReportLock);
    PendingReports.Add(Text);
  }
  // A worker must never wait for the user to dismiss a box, nor may a hand-off open one.
  if (!ReportPosted.exchange(true)) PostMessageW(Window, WM_APP_REPORT, 0, 0);
}

void ShowStandardReportAndWait(const std::string& Text) {
  HWND Window = MainWindow.load();
  if (!Window || Closing.load() || BoxOpen) {
    ShowStandardReport({}, Text);
    return;
  }
  // As the main loop shows a box: a close meanwhile waits until the box has gone.
  BoxOpen = true;
  ShowBox(Text);
  BoxOpen = false;
  if (CloseRequested) CloseForm(Window);
}

TReportBox SetReportBox(TReportBox Box) { return std::exchange(ReplacedBox, std::move(Box)); }

}  // namespace fp
