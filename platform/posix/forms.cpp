// The window layer on Linux: an Xlib window when a display can be opened, none otherwise.
// The main loop polls the X connection, the hand-off signal and a self-pipe that carries
// close requests, from SIGINT, SIGTERM and SIGHUP as well as from TForm::Close.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exceptions.h"
#include "forms_internal.h"
#include "oserror.h"
#include "thread.h"

namespace {

int ClosePipe[2] = {-1, -1};
// The close request itself; the pipe only wakes the main loop. A write that fails cannot lose
// the request: the loop looks at this after every wake, and a termination signal is taken
// only while the main loop waits (it is blocked everywhere else, in every thread), so the
// signal itself wakes it.
volatile sig_atomic_t CloseRequested = 0;
sigset_t TerminationSignals;

void RequestClose() {
  CloseRequested = 1;
  const char Byte = 1;
  // Async-signal-safe; a full pipe already holds a pending request.
  while (write(ClosePipe[1], &Byte, 1) < 0 && errno == EINTR) {
  }
}

void OnTerminationSignal(int) {
  int Saved = errno;
  RequestClose();
  errno = Saved;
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

}  // namespace

struct TForm::Impl {
  Display* Connection = nullptr;
  Window Handle = 0;
  Atom DeleteWindow = 0;
};

TForm::TForm() : impl_(std::make_unique<Impl>()) {}

TForm::~TForm() {
  if (impl_->Connection) {
    if (impl_->Handle) XDestroyWindow(impl_->Connection, impl_->Handle);
    XCloseDisplay(impl_->Connection);
  }
}

void TForm::Close() { RequestClose(); }

void TApplication::Initialize() {
  SetMainThread();
  if (pipe2(ClosePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    PosixError<EOSError>("Cannot create pipe", {}, errno);
  struct sigaction Action {};
  Action.sa_handler = OnTerminationSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  // SIGHUP: the terminal that started the program was closed; it ends as cleanly as when
  // asked to stop, rather than being killed in the middle of a write.
  sigemptyset(&TerminationSignals);
  for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(Signal, &Action, nullptr);
    sigaddset(&TerminationSignals, Signal);
  }
  // Blocked before any other thread exists, so that every thread inherits the mask and the
  // signals reach the main loop's wait alone (see CloseRequested).
  pthread_sigmask(SIG_BLOCK, &TerminationSignals, nullptr);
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
    W.DeleteWindow = XInternAtom(W.Connection, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(W.Connection, W.Handle, &W.DeleteWindow, 1);
    XMapWindow(W.Connection, W.Handle);
    XFlush(W.Connection);
  }
  TFormAccess::Create(*mainForm_);
}

void TApplication::Run() {
  if (!mainForm_) return;
  TForm::Impl& W = *mainForm_->impl_;
  bool Closing = false;
  // The mask during the wait: the termination signals let through.
  sigset_t Waiting;
  pthread_sigmask(SIG_BLOCK, nullptr, &Waiting);
  for (int Signal = 1; Signal < NSIG; ++Signal)
    if (sigismember(&TerminationSignals, Signal) == 1) sigdelset(&Waiting, Signal);
  while (!Closing) {
    pollfd Fds[3] = {{ClosePipe[0], POLLIN, 0},
                     {static_cast<int>(SyncSignal().Handle()), POLLIN, 0},
                     {W.Connection ? ConnectionNumber(W.Connection) : -1, POLLIN, 0}};
    // Events already read into Xlib's queue do not make the connection readable.
    bool Queued = W.Connection && XPending(W.Connection) > 0;
    if (!Queued && !CloseRequested && ppoll(Fds, 3, nullptr, &Waiting) < 0 && errno != EINTR)
      PosixError<EOSError>("Cannot wait", {}, errno);
    if (Fds[1].revents && SyncSignal().TryConsume()) CheckSynchronize();
    while (W.Connection && XPending(W.Connection) > 0) {
      XEvent Event;
      XNextEvent(W.Connection, &Event);
      if (Event.type == ClientMessage &&
          static_cast<Atom>(Event.xclient.data.l[0]) == W.DeleteWindow)
        Closing = true;
    }
    if (Fds[0].revents || CloseRequested) {
      char Drain[64];
      while (read(ClosePipe[0], Drain, sizeof Drain) > 0) {
      }
      Closing = true;
    }
  }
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
  std::fprintf(stderr, "File Processor: %s\n", Text.c_str());
}

void ShowStandardReportAndWait(const std::string& Text) { ShowStandardReport({}, Text); }
