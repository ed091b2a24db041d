// The window layer on Linux: a GTK window when a display can be opened, none otherwise. GTK
// lives in a module of its own beside the executable (gtkview.h), loaded only when there is a
// display to open, so that the program starts on a machine without GTK and runs windowless.
//
// The loop waits on the hand-off signal, a self-pipe that carries TForm::Close's requests, and a
// signalfd for SIGINT, SIGTERM and SIGHUP: with a window inside GTK's loop, without one in a
// poll of its own.
//
// With a window, an error report is also shown in a dialog of the main window, by the rules of
// the Windows message box: one open at a time, reports that come meanwhile wait and are folded
// into the next, which lists every one of them, and neither hand-offs nor closing the main
// window wait for it. Every report still goes to standard error as well, where a program
// started from a terminal or a session log keeps it. A display that is lost closes the window:
// the same shutdown, then the exit code DisplayLostExitCode.

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "format/displayed.h"
#include "platform/console.h"
#include "platform/exceptions.h"
#include "platform/forms_internal.h"
#include "platform/posix/gtkview.h"
#include "platform/posix/oserror.h"
#include "platform/thread.h"

namespace fp {

namespace {

int ClosePipe[2] = {-1, -1};
// A close request of TForm::Close, from any thread; the pipe only wakes the loop, which looks at
// this after every wake, so that a write that fails cannot lose the request.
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

// The reports waiting for a dialog. Any thread adds to them; the main loop shows them.
std::mutex ReportLock;
TPendingReports PendingReports;
std::atomic<bool> ReportPosted{false};
// Set while the main window is on screen and not closing: only then does a report also get a
// dialog, since once the window closes nobody would see one.
std::atomic<bool> ReportsInWindow{false};

// A name in a report is escaped as holdtext shows it, so that it can neither rewrite the
// terminal nor pass for another name; the dialog shows the same spelling.
void PrintReport(const std::string& Text) {
  WriteError("File Processor: " + Displayed(Text) + "\n");
}

// Main thread only from here on.
const TGtkView* View = nullptr;
bool ViewTried = false;
TForm* MainForm = nullptr;  // the form whose window is on screen
bool ReportOpen = false;
std::vector<std::string> ShownReports;
// Counts the reports the user dismissed, so that a wait knows when its own one has gone.
unsigned long Dismissals = 0;
// A close asked for by the window, a signal or TForm::Close, taken by the loop.
bool Closing = false;
bool DisplayGone = false;
// When the loop under way is to end; checked after every event.
std::function<bool()> LoopEnds;

void EndLoopIfDue() {
  if (View && LoopEnds && LoopEnds()) View->Quit();
}

void StopReportWindows() {
  ReportsInWindow.store(false);
  if (View && ReportOpen && !DisplayGone) View->CloseReport();
  ReportOpen = false;
  ShownReports.clear();
  // Already on standard error; nobody would see them in a window any more.
  std::lock_guard Guard(ReportLock);
  PendingReports = {};
}

void OpenReport(std::vector<std::string> Texts) {
  ShownReports = Texts;
  std::vector<std::string> Shown;
  std::vector<const char*> Pointers;
  for (const auto& Text : Texts) Shown.push_back(Displayed(Text));
  for (const auto& Text : Shown) Pointers.push_back(Text.c_str());
  const std::string Heading = std::to_string(Texts.size()) + " problems, the oldest first:";
  View->ShowReport(ReportCaption, Heading.c_str(), Pointers.data(), Pointers.size());
  ReportOpen = true;
}

void ShowPendingReports() {
  ReportPosted.store(false);
  // The open dialog's dismissal shows them.
  if (ReportOpen || !MainForm || !View || !ReportsInWindow.load()) return;
  std::vector<std::string> Texts;
  std::size_t Dropped = 0;
  {
    std::lock_guard Guard(ReportLock);
    Texts = PendingReports.Take();
    Dropped = PendingReports.TakeDropped();
  }
  if (Dropped > 0)
    Texts.push_back(std::to_string(Dropped) +
                    " more came while too many waited; they are on standard error only.");
  if (!Texts.empty()) OpenReport(std::move(Texts));
}

void DrainCloseRequests() {
  char Drain[64];
  while (read(ClosePipe[0], Drain, sizeof Drain) > 0) {
  }
  Closing = true;
}

void DrainSignals() {
  signalfd_siginfo Info;
  while (read(CloseSignals, &Info, sizeof Info) > 0) {
  }
  Closing = true;
}

// What the loop does when something is readable, with a window or without.
void TakeReadable(int Fd) {
  if (Fd == static_cast<int>(SyncSignal().Handle())) {
    if (SyncSignal().TryConsume()) CheckSynchronize();
  } else if (Fd == ClosePipe[0]) {
    DrainCloseRequests();
  } else if (Fd == CloseSignals) {
    DrainSignals();
  }
}

// The shutdown of a closed window, up to the form's own.
void CloseMainForm(TForm& Form) {
  // Before the shutdown, whose wait serves hand-offs that may report: those go to standard
  // error only, and the open report goes with the main window.
  StopReportWindows();
  TFormAccess::Close(Form);
}

struct TViewEvents {
  static void Readable(int Fd) {
    TakeReadable(Fd);
    EndLoopIfDue();
  }
  static void Tick() {
    // A hand-off or a close request whose signal could not be written is still taken.
    if (SyncSignal().TakeLostSignal()) CheckSynchronize();
    EndLoopIfDue();
  }
  static void CloseAsked() {
    Closing = true;
    EndLoopIfDue();
  }
  static void ReportDismissed() {
    ReportOpen = false;
    ShownReports.clear();
    ++Dismissals;
    ShowPendingReports();
    EndLoopIfDue();
  }
  static void DisplayLost(bool MayReturn) {
    DisplayGone = true;
    Closing = true;
    ReportsInWindow.store(false);
    WriteError(
        "File Processor: the display was lost; it stops as when its window is closed (exit "
        "code " +
        std::to_string(DisplayLostExitCode) + ").\n");
    if (MayReturn || !MainForm) return;
    // The toolkit ends the process once this returns: the shutdown has to run here.
    CloseMainForm(*MainForm);
    _exit(DisplayLostExitCode);
  }
};

const TGtkEvents ViewEvents = {TViewEvents::Readable, TViewEvents::Tick, TViewEvents::CloseAsked,
                               TViewEvents::ReportDismissed, TViewEvents::DisplayLost};

void SayWindowless(const std::string& Why) {
  WriteError("File Processor: " + Why +
             "; running without a window (SIGINT, SIGTERM or SIGHUP stops it).\n");
}

bool HasDisplay() {
  for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* Value = std::getenv(Name); Value && *Value) return true;
  return false;
}

// The window module beside the executable, once a process: GTK cannot be opened twice.
bool OpenView(const std::filesystem::path& ExeFolder) {
  if (ViewTried) return View != nullptr;
  ViewTried = true;
  if (!HasDisplay()) {
    SayWindowless("no display could be opened");
    return false;
  }
  const std::string Module = (ExeFolder / GtkViewModule).string();
  void* Handle = dlopen(Module.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto Entry =
      Handle ? reinterpret_cast<const TGtkView* (*)()>(dlsym(Handle, "FileProcessorGtkView"))
             : nullptr;
  const TGtkView* Loaded = Entry ? Entry() : nullptr;
  if (!Loaded || Loaded->Version != GtkViewVersion) {
    const char* Why = dlerror();
    SayWindowless("the window module could not be loaded (" +
                  std::string(Why ? Why : "another version") + ")");
    return false;
  }
  if (!Loaded->Open(&ViewEvents)) {
    SayWindowless("no display could be opened");
    return false;
  }
  View = Loaded;
  for (const int Fd : {ClosePipe[0], static_cast<int>(SyncSignal().Handle()), CloseSignals})
    View->Watch(Fd);
  return true;
}

// Without a window: the same loop by poll.
void RunWindowless() {
  while (!Closing && !CloseRequested.load()) {
    pollfd Fds[3] = {{ClosePipe[0], POLLIN, 0},
                     {static_cast<int>(SyncSignal().Handle()), POLLIN, 0},
                     {CloseSignals, POLLIN, 0}};
    // Woken at least once a second, so that a hand-off or close request whose signal could not
    // be written is still taken.
    if (poll(Fds, 3, 1000) < 0 && errno != EINTR) PosixError<EOSError>("Cannot wait", {}, errno);
    for (const auto& Fd : Fds)
      if (Fd.revents) TakeReadable(Fd.fd);
    if (SyncSignal().TakeLostSignal()) CheckSynchronize();
  }
}

}  // namespace

struct TForm::Impl {};

TForm::TForm() : impl_(std::make_unique<Impl>()) {}

TForm::~TForm() {
  if (MainForm != this) return;
  StopReportWindows();
  if (View && !DisplayGone) View->DestroyMain();
  MainForm = nullptr;
}

void TForm::Close() { RequestClose(); }

bool WindowViewOpen() { return View != nullptr && !DisplayGone; }

std::vector<std::string> OpenReportTexts() {
  std::vector<std::string> Texts;
  if (!View || !ReportOpen || DisplayGone) return Texts;
  for (std::size_t I = 0; I < View->ReportCount(); ++I) Texts.emplace_back(View->ReportText(I));
  return Texts;
}

int OpenReportMissingGlyphs() {
  return View && ReportOpen && !DisplayGone ? View->ReportMissingGlyphs() : 0;
}

void ActOnOpenReport(TGtkReportAction Action) {
  if (View && ReportOpen && !DisplayGone) View->ActOnReport(Action);
}

void TApplication::Initialize() {
  SetMainThread();
  // One heap for every thread, set before any other thread exists. The worker's own arena grew
  // a page at a time, one mprotect call for each page (some 0.2 a file in a burst); the
  // process's one heap grows through brk by its top pad instead, and the threads take turns.
  mallopt(M_ARENA_MAX, 1);
  // Once a process: the window module watches these descriptors for good.
  if (ClosePipe[0] >= 0) return;
  if (pipe2(ClosePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    PosixError<EOSError>("Cannot create pipe", {}, errno);
  // SIGHUP: the terminal that started the program was closed; it ends as cleanly as when
  // asked to stop, rather than being killed in the middle of a write. The signals are blocked
  // here, before any other thread exists, so that every thread inherits the mask: they stay
  // pending for the process and reach the main loop through the signalfd, never a handler
  // on whichever thread the kernel picks (ThreadSanitizer defers such a handler, and one
  // deferred on a thread that then blocks never ran). GTK's own threads start later, and
  // inherit it too.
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
  Closing = false;
  if (OpenView(ExeName().parent_path()) && !DisplayGone) {
    View->CreateMain(ToUtf8(mainForm_->Caption).c_str(), mainForm_->Left, mainForm_->Top,
                     mainForm_->ClientWidth, mainForm_->ClientHeight);
    MainForm = mainForm_.get();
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
  // A close request that came before, during a report's wait, say, is taken first thing.
  if (!Closing && !CloseRequested.load()) {
    if (MainForm == mainForm_.get()) {
      LoopEnds = [] { return Closing || CloseRequested.load(); };
      View->Run();
      LoopEnds = nullptr;
    } else {
      RunWindowless();
    }
  }
  CloseRequested.store(false);  // taken: one request closes one window
  DrainCloseRequests();
  Closing = false;
  CloseMainForm(*mainForm_);
  if (MainForm == mainForm_.get()) {
    if (!DisplayGone) View->DestroyMain();
    MainForm = nullptr;
  }
}

bool TApplication::DisplayLost() const { return DisplayGone; }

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
  // Shown by the main loop: a worker must never touch the window, nor wait for the user.
  if (!ReportPosted.exchange(true)) TThread::Queue(ShowPendingReports);
}

void ShowStandardReportAndWait(const std::string& Text) {
  if (!MainForm || !ReportsInWindow.load() || ReportOpen) {
    ShowStandardReport({}, Text);
    return;
  }
  PrintReport(Text);
  OpenReport({Text});
  const unsigned long Before = Dismissals;
  // As the main loop runs, until this report is dismissed. A close request ends the wait as
  // well, and is kept for the main loop.
  auto Outer = std::move(LoopEnds);
  LoopEnds = [Before] { return Dismissals != Before || Closing || CloseRequested.load(); };
  if (!LoopEnds()) View->Run();
  LoopEnds = std::move(Outer);
  // Inside a running loop, a close that came meanwhile ends that one too.
  EndLoopIfDue();
}

}  // namespace fp
