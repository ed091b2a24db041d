#pragma once
// Threads, events and the hand-off to the main thread.
//
// The main thread is the one that called TApplication::Initialize (or, in tests,
// SetMainThread). Hand-offs queued by Synchronize run there, one at a time, whenever the
// main loop is idle, inside TThread::WaitFor, and whenever CheckSynchronize is called.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

namespace fp {

// An OS object a thread can block on: a HANDLE on Windows, a file descriptor on Linux.
using TNativeHandle = std::intptr_t;

class TWaitable {
 public:
  virtual ~TWaitable() = default;
  virtual TNativeHandle Handle() const = 0;
  // Linux only: called by WaitForAny once poll() reports the descriptor readable; answers
  // whether this waiter really owns the signal (an automatic-reset event consumes it here, so
  // that two waiters woken together do not both return). Windows consumes in the wait itself.
  virtual bool TryConsume() const { return true; }
  // Linux only: whether a signal is pending that could not reach the descriptor (consumed for an
  // automatic-reset event); WaitForAny looks at it at least once a second.
  virtual bool TakeLostSignal() const { return false; }
  // Linux only: a pause while the descriptor cannot be waited on (it reads as ready, yet what
  // it holds could not be taken and is no new signal): WaitForAny leaves it out of the wait
  // and asks TakeLostSignal again within the pause. Nothing: it is waited on as usual.
  virtual std::optional<std::chrono::milliseconds> Unpolled() const { return std::nullopt; }
};

// Blocks until one of Objects is signalled and answers the index of the lowest signalled one,
// or nullopt when Timeout passed first (no timeout: wait for ever). Waiting consumes an
// automatic-reset event, as WaitForMultipleObjects does.
std::optional<std::size_t> WaitForAny(std::initializer_list<const TWaitable*> Objects,
                                      std::optional<std::chrono::milliseconds> Timeout = {});

// Event with Windows semantics. With automatic reset one waiter is released per signal and the
// event is clear again; signals given while nobody waits do not add up. Any thread may call.
class TEvent : public TWaitable {
 public:
  explicit TEvent(bool ManualReset = false, bool InitialState = false);
  ~TEvent() override;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // True when signalled within Timeout (no timeout: wait for ever).
  bool WaitFor(std::optional<std::chrono::milliseconds> Timeout = {});

  TNativeHandle Handle() const override;
  bool TryConsume() const override;
  bool TakeLostSignal() const override;
  std::optional<std::chrono::milliseconds> Unpolled() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A worker thread; Execute is its body. The object does not free itself: its owner calls
// WaitFor (or lets the destructor do it) and then deletes it.
class TThread {
 public:
  // Created suspended; Start lets it run. The body must not run before the derived object is
  // built, so no constructor starts it.
  TThread();
  // Requests termination and waits for the body to end if it was started.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Lets a suspended thread run. The owner's thread, as for WaitFor; a second call does nothing.
  void Start();
  // Sets Terminated; the body decides when to look at it. Any thread.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Blocks until the body has ended. On the main thread it keeps running queued hand-offs
  // meanwhile, so a worker that hands off during shutdown cannot deadlock against it.
  // One caller: the thread that owns the object (the destructor calls it again, and then it
  // returns at once). Two threads waiting together would both join the thread.
  void WaitFor();
  // The body's uncaught exception, if it ended with one. Only once WaitFor has returned, on the
  // thread that called it: until then the body may still be writing it, unsynchronised.
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  virtual void Execute() = 0;

  // Runs Method on the main thread and blocks until it has returned. An exception thrown by
  // Method is rethrown here, in the calling thread, with its type and message. Called from the
  // main thread itself, Method simply runs.
  static void Synchronize(const std::function<void()>& Method);

 public:
  // Queues Method to run on the main thread later and returns at once; errors it throws are
  // reported with ShowException (report.h). Any thread.
  static void Queue(std::function<void()> Method);

 private:
  struct Impl;
  void Run();

  std::atomic<bool> terminated_{false};
  std::exception_ptr fatal_;
  std::unique_ptr<Impl> impl_;
};

// Runs the hand-offs queued so far; answers whether any ran. Main thread only.
bool CheckSynchronize();

// The waitable that becomes signalled when a hand-off is queued; the main loop waits on it.
const TWaitable& SyncSignal();

// Marks the calling thread as the main thread. TApplication::Initialize calls it.
void SetMainThread();
bool IsMainThread();

// Called (from any thread) after a hand-off is queued, in addition to signalling SyncSignal;
// the Windows window layer uses it to wake modal loops, which do not see SyncSignal.
void SetSyncWakeHook(void (*Hook)());

}  // namespace fp
