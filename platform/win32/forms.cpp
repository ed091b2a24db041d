// The window layer on Windows: one top-level window; the message loop also waits on the
// hand-off signal, and a posted message wakes modal loops (message boxes) to serve hand-offs.

#include <windows.h>

#include <atomic>

#include "exceptions.h"
#include "forms_internal.h"
#include "oserror.h"
#include "thread.h"

namespace {

constexpr UINT WM_APP_SYNCHRONIZE = WM_APP + 1;
constexpr wchar_t WindowClassName[] = L"TForm1";

HWND MainWindow = nullptr;
std::atomic<bool> WakePosted{false};
TForm* CurrentForm = nullptr;

void WakeMainWindow() {
  // One pending wake-up is enough: the handler runs everything queued so far.
  if (MainWindow && !WakePosted.exchange(true)) PostMessageW(MainWindow, WM_APP_SYNCHRONIZE, 0, 0);
}

LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
  switch (Message) {
    case WM_APP_SYNCHRONIZE:
      WakePosted.store(false);
      CheckSynchronize();
      return 0;
    case WM_CLOSE:
      if (CurrentForm) TFormAccess::Close(*CurrentForm);
      DestroyWindow(Window);
      return 0;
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
  Class.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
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
  RECT Frame{0, 0, mainForm_->ClientWidth, mainForm_->ClientHeight};
  AdjustWindowRectEx(&Frame, Style, FALSE, ExStyle);
  HWND Window =
      CreateWindowExW(ExStyle, WindowClassName, mainForm_->Caption.c_str(), Style, mainForm_->Left,
                      mainForm_->Top, Frame.right - Frame.left, Frame.bottom - Frame.top, nullptr,
                      nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!Window) WinError<EOSError>("Cannot create the main window", {}, GetLastError());
  mainForm_->impl_->Handle = Window;
  MainWindow = Window;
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

void ShowStandardReport(const std::exception_ptr& Error, const std::string& Text) {
  if (!IsMainThread()) {
    // A worker must never wait for the user to dismiss a message box.
    TThread::Queue([Error] { ShowException(Error); });
    return;
  }
  MessageBoxW(MainWindow, Utf8ToWide(Text).c_str(), L"FileProcessor", MB_OK | MB_ICONERROR);
}
