// The window layer on Linux: an Xlib window when a display can be opened, none otherwise.
// The main loop polls the X connection, the hand-off signal, a self-pipe that carries
// TForm::Close's requests, and a signalfd for SIGINT, SIGTERM and SIGHUP.
//
// With a window, an error report is also shown in a report window of its own, by the rules of
// the Windows message box: one open at a time, reports that come meanwhile wait and are folded
// into the next, and neither hand-offs nor closing the main window wait for it. Every report
// still goes to standard error as well, where a program started from a terminal or a session
// log keeps it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/exceptions.h"
#include "platform/forms_internal.h"
#include "platform/posix/oserror.h"
#include "platform/posix/reportwindow.h"
#include "platform/thread.h"

namespace {

int ClosePipe[2] = {-1, -1};
// A close request of TForm::Close, from any thread; the pipe only wakes the main loop, which
// looks at this after every wake, so that a write that fails cannot lose the request.
std::atomic<bool> CloseRequested{false};

int CloseSignals = -1;

void RequestClose() {
  CloseRequested.store(true);
  const char Byte = 1;
  // A full pipe already holds a pending request.
  while (write(ClosePipe[1], &Byte, 1) < 0 && errno == EINTR) {
  }
}

std::string ToUtf8(const std::wstring& Text) {
  std::string Out;
  for (wchar_t C : Text) {
    auto U = static_cast<std::uint32_t>(C);
    if (U < 0x80) {
      Out += static_cast<char>(U);
    } else if (U < 0x800) {
      Out += static_cast<char>(0xC0 | (U >> 6));
      Out += static_cast<char>(0x80 | (U & 0x3F));
    } else if (U < 0x10000) {
      Out += static_cast<char>(0xE0 | (U >> 12));
      Out += static_cast<char>(0x80 | ((U >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (U & 0x3F));
    } else {
      Out += static_cast<char>(0xF0 | (U >> 18));
      Out += static_cast<char>(0x80 | ((U >> 12) & 0x3F));
      Out += static_cast<char>(0x80 | ((U >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (U & 0x3F));
    }
  }
  return Out;
}

constexpr char ReportCaption[] = "File Processor";

// The reports waiting for a window. Any thread adds to them; the main loop shows them.
std::mutex ReportLock;
TPendingReports PendingReports;
std::atomic<bool> ReportPosted{false};
// Set while the main window is on screen and not closing: only then does a report also get a
// window, since once the window closes nobody would see one.
std::atomic<bool> ReportsInWindow{false};

void PrintReport(const std::string& Text) {
  std::fprintf(stderr, "File Processor: %s\n", Text.c_str());
}

// Main thread only: the open main window and the report window over it.
struct TMainWindow {
  const void* Form = nullptr;
  Display* Connection = nullptr;
  Window Handle = 0;
  Atom DeleteWindow = 0;
};
std::optional<TMainWindow> MainWindow;
std::unique_ptr<TReportWindow> OpenReport;
// Counts the reports the user dismissed, so that a wait knows when its own one has gone.
unsigned long Dismissals = 0;

void StopReportWindows() {
  ReportsInWindow.store(false);
  OpenReport.reset();
  MainWindow.reset();
  // Already on standard error; nobody would see them in a window any more.
  std::lock_guard Guard(ReportLock);
  PendingReports = {};
}

void ShowPendingReports() {
  ReportPosted.store(false);
  // The open window's dismissal shows them.
  if (OpenReport || !MainWindow || !ReportsInWindow.load()) return;
  std::string Text;
  {
    std::lock_guard Guard(ReportLock);
    Text = PendingReports.Take();
  }
  if (!Text.empty())
    OpenReport = std::make_unique<TReportWindow>(MainWindow->Connection, MainWindow->Handle,
                                                 ReportCaption, Text);
}

// Answers true when the event was the main window's close.
bool Dispatch(const XEvent& Event) {
  if (OpenReport && OpenReport->Owns(Event)) {
    if (OpenReport->Handle(Event)) {
      OpenReport.reset();
      ++Dismissals;
      ShowPendingReports();
    }
    return false;
  }
  return Event.type == ClientMessage && MainWindow && Event.xclient.window == MainWindow->Handle &&
         static_cast<Atom>(Event.xclient.data.l[0]) == MainWindow->DeleteWindow;
}

}  // namespace

struct TForm::Impl {
  Display* Connection = nullptr;
  Window Handle = 0;
  Atom DeleteWindow = 0;
};

std::string OpenReportText() { return OpenReport ? OpenReport->Text() : std::string(); }

TForm::TForm() : impl_(std::make_unique<Impl>()) {}

TForm::~TForm() {
  if (MainWindow && MainWindow->Form == impl_.get()) StopReportWindows();
  if (impl_->Connection) {
    if (impl_->Handle) XDestroyWindow(impl_->Connection, impl_->Handle);
    XCloseDisplay(impl_->Connection);
  }
}

void TForm::Close() { RequestClose(); }

void TApplication::Initialize() {
  SetMainThread();
  // One heap for every thread, set before any other thread exists. The worker's own arena grew
  // a page at a time, one mprotect call for each page (some 0.2 a file in a burst); the
  // process's one heap grows through brk by its top pad instead, and the threads take turns.
  mallopt(M_ARENA_MAX, 1);
  if (pipe2(ClosePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    PosixError<EOSError>("Cannot create pipe", {}, errno);
  // SIGHUP: the terminal that started the program was closed; it ends as cleanly as when
  // asked to stop, rather than being killed in the middle of a write. The signals are blocked
  // here, before any other thread exists, so that every thread inherits the mask: they stay
  // pending for the process and reach the main loop through the signalfd, never a handler
  // on whichever thread the kernel picks (ThreadSanitizer defers such a handler, and one
  // deferred on a thread that then blocks never ran).
  sigset_t Signals;
  sigemptyset(&Signals);
  for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&Signals, Signal);
  if (const int Error = pthread_sigmask(SIG_BLOCK, &Signals, nullptr); Error != 0)
    PosixError<EOSError>("Cannot block signals", {}, Error);
  CloseSignals = signalfd(-1, &Signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (CloseSignals < 0) PosixError<EOSError>("Cannot create signalfd", {}, errno);
}

void TApplication::Adopt(std::unique_ptr<TForm> Form) {
  mainForm_ = std::move(Form);
  TForm::Impl& W = *mainForm_->impl_;
  W.Connection = XOpenDisplay(nullptr);
  if (!W.Connection) {
    std::fprintf(stderr,
                 "File Processor: no display could be opened; running without a window "
                 "(SIGINT, SIGTERM or SIGHUP stops it).\n");
  } else {
    int ScreenNumber = DefaultScreen(W.Connection);
    XSetWindowAttributes Attributes{};
    // The dialog face colour of the desktop the window was designed for.
    Attributes.background_pixel = 0xF0F0F0;
    Attributes.event_mask = StructureNotifyMask;
    W.Handle = XCreateWindow(W.Connection, RootWindow(W.Connection, ScreenNumber), mainForm_->Left,
                             mainForm_->Top, static_cast<unsigned>(mainForm_->ClientWidth),
                             static_cast<unsigned>(mainForm_->ClientHeight), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &Attributes);
    std::string Title = ToUtf8(mainForm_->Caption);
    XStoreName(W.Connection, W.Handle, Title.c_str());
    XChangeProperty(W.Connection, W.Handle, XInternAtom(W.Connection, "_NET_WM_NAME", False),
                    XInternAtom(W.Connection, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(Title.data()),
                    static_cast<int>(Title.size()));
    XSizeHints Hints{};
    Hints.flags = USPosition | PPosition | PSize;
    Hints.x = mainForm_->Left;
    Hints.y = mainForm_->Top;
    Hints.width = mainForm_->ClientWidth;
    Hints.height = mainForm_->ClientHeight;
    XSetWMNormalHints(W.Connection, W.Handle, &Hints);
    char Name[] = "FileProcessor";
    XClassHint ClassHint{Name, Name};
    XSetClassHint(W.Connection, W.Handle, &ClassHint);
    SetPidProperty(W.Connection, W.Handle);
    W.DeleteWindow = XInternAtom(W.Connection, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(W.Connection, W.Handle, &W.DeleteWindow, 1);
    XMapWindow(W.Connection, W.Handle);
    XFlush(W.Connection);
    MainWindow = TMainWindow{&W, W.Connection, W.Handle, W.DeleteWindow};
    {
      std::lock_guard Guard(ReportLock);
      PendingReports = {};
    }
    ReportsInWindow.store(true);
  }
  TFormAccess::Create(*mainForm_);
}

void TApplication::Run() {
  if (!mainForm_) return;
  TForm::Impl& W = *mainForm_->impl_;
  // A close request that came before, during a report's wait, say, is taken first thing.
  bool Closing = CloseRequested.load();
  while (!Closing) {
    pollfd Fds[4] = {{ClosePipe[0], POLLIN, 0},
                     {static_cast<int>(SyncSignal().Handle()), POLLIN, 0},
                     {W.Connection ? ConnectionNumber(W.Connection) : -1, POLLIN, 0},
                     {CloseSignals, POLLIN, 0}};
    // Events already read into Xlib's queue do not make the connection readable.
    bool Queued = W.Connection && XPending(W.Connection) > 0;
    // Woken at least once a second, so that a hand-off or close request whose signal could not
    // be written is still taken.
    if (!Queued && !CloseRequested.load() && poll(Fds, 4, 1000) < 0 && errno != EINTR)
      PosixError<EOSError>("Cannot wait", {}, errno);
    if ((Fds[1].revents && SyncSignal().TryConsume()) || SyncSignal().TakeLostSignal())
      CheckSynchronize();
    while (W.Connection && XPending(W.Connection) > 0) {
      XEvent Event;
      XNextEvent(W.Connection, &Event);
      if (Dispatch(Event)) Closing = true;
    }
    if (Fds[0].revents || CloseRequested.load()) {
      char Drain[64];
      while (read(ClosePipe[0], Drain, sizeof Drain) > 0) {
      }
      Closing = true;
    }
    if (Fds[3].revents) {
      signalfd_siginfo Info;
      while (read(CloseSignals, &Info, sizeof Info) > 0) {
      }
      Closing = true;
    }
  }
  CloseRequested.store(false);  // taken: one request closes one window
  // Before the shutdown, whose wait serves hand-offs that may report: those go to standard
  // error only, and the open report goes with the main window.
  StopReportWindows();
  TFormAccess::Close(*mainForm_);
  if (W.Connection) {
    XDestroyWindow(W.Connection, W.Handle);
    W.Handle = 0;
    XCloseDisplay(W.Connection);
    W.Connection = nullptr;
  }
}

std::filesystem::path TApplication::ExeName() const {
  return std::filesystem::read_symlink("/proc/self/exe");
}

void ShowStandardReport(const std::exception_ptr&, const std::string& Text) {
  PrintReport(Text);
  if (!ReportsInWindow.load()) return;
  {
    std::lock_guard Guard(ReportLock);
    PendingReports.Add(Text);
  }
  // Shown by the main loop: a worker must never touch the connection, nor wait for the user.
  if (!ReportPosted.exchange(true)) TThread::Queue(ShowPendingReports);
}

void ShowStandardReportAndWait(const std::string& Text) {
  if (!MainWindow || !ReportsInWindow.load() || OpenReport) {
    ShowStandardReport({}, Text);
    return;
  }
  PrintReport(Text);
  OpenReport = std::make_unique<TReportWindow>(MainWindow->Connection, MainWindow->Handle,
                                               ReportCaption, Text);
  const unsigned long Before = Dismissals;
  Display* Connection = MainWindow->Connection;
  // As the main loop runs, until this report is dismissed. A close request ends the wait as
  // well: a signal stays pending in the signalfd and a request in the pipe, for the main loop,
  // and a close of the main window is kept.
  while (Dismissals == Before && !CloseRequested.load()) {
    pollfd Fds[4] = {{ClosePipe[0], POLLIN, 0},
                     {static_cast<int>(SyncSignal().Handle()), POLLIN, 0},
                     {ConnectionNumber(Connection), POLLIN, 0},
                     {CloseSignals, POLLIN, 0}};
    if (XPending(Connection) == 0 && poll(Fds, 4, -1) < 0 && errno != EINTR)
      PosixError<EOSError>("Cannot wait", {}, errno);
    if (Fds[0].revents || Fds[3].revents) break;
    if (Fds[1].revents && SyncSignal().TryConsume()) CheckSynchronize();
    while (XPending(Connection) > 0) {
      XEvent Event;
      XNextEvent(Connection, &Event);
      if (Dispatch(Event)) CloseRequested.store(true);
    }
  }
}
