#include "platform/thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/report.h"

namespace fp {

namespace {

std::thread::id MainThreadId;

// One queued hand-off. Synchronous ones are owned by the waiting worker's stack.
struct THandOff {
  std::function<void()> Method;
  bool Synchronous = false;
  bool Done = false;
  std::exception_ptr Error;
};

struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable Finished;
  std::deque<THandOff*> Pending;
  TEvent Signal;  // automatic reset: wakes the main loop
  std::atomic<void (*)()> WakeHook{nullptr};
};

TSyncQueue& Sync() {
  static TSyncQueue Queue;
  return Queue;
}

void Enqueue(THandOff* Item) {
  auto& Q = Sync();
  {
    std::lock_guard Guard(Q.Lock);
    Q.Pending.push_back(Item);
  }
  Q.Signal.SetEvent();
  if (auto Hook = Q.WakeHook.load()) Hook();
}

}  // namespace

void SetMainThread() { MainThreadId = std::this_thread::get_id(); }
bool IsMainThread() { return std::this_thread::get_id() == MainThreadId; }
const TWaitable& SyncSignal() { return Sync().Signal; }
void SetSyncWakeHook(void (*Hook)()) { Sync().WakeHook.store(Hook); }

bool CheckSynchronize() {
  auto& Q = Sync();
  std::deque<THandOff*> Batch;
  {
    std::lock_guard Guard(Q.Lock);
    Batch.swap(Q.Pending);
  }
  for (THandOff* Item : Batch) {
    try {
      Item->Method();
    } catch (...) {
      Item->Error = std::current_exception();
    }
    if (Item->Synchronous) {
      std::lock_guard Guard(Q.Lock);
      Item->Done = true;
      Q.Finished.notify_all();
    } else {
      std::unique_ptr<THandOff> Owned(Item);
      if (Owned->Error) ShowException(Owned->Error);
    }
  }
  return !Batch.empty();
}

struct TThread::Impl {
  std::thread Worker;
  TEvent Ended{true, false};
  // Set before Ended is signalled: a signal lost to a failed write must not keep WaitFor
  // waiting for ever, so WaitFor also looks at this now and then.
  std::atomic<bool> Finished{false};
  bool Started = false;
};

namespace {
// How often a wait for a thread's end looks again on its own, in case a signal was lost.
constexpr std::chrono::milliseconds EndLook{250};
}  // namespace

TThread::TThread() : impl_(std::make_unique<Impl>()) {}

TThread::~TThread() {
  if (impl_->Started) {
    Terminate();
    WaitFor();
  }
}

void TThread::Start() {
  if (impl_->Started) return;
  impl_->Started = true;
  impl_->Worker = std::thread([this] { Run(); });
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    fatal_ = std::current_exception();
  }
  impl_->Finished.store(true);
  impl_->Ended.SetEvent();
}

void TThread::WaitFor() {
  if (!impl_->Started) return;
  if (IsMainThread()) {
    // Hand-offs are run whether or not their signal came: one whose signal was lost would
    // otherwise hold the worker, and so this wait, for ever.
    while (!impl_->Finished.load()) {
      WaitForAny({&impl_->Ended, &SyncSignal()}, EndLook);
      CheckSynchronize();
    }
  } else {
    while (!impl_->Finished.load()) impl_->Ended.WaitFor(EndLook);
  }
  if (impl_->Worker.joinable()) impl_->Worker.join();
}

void TThread::Synchronize(const std::function<void()>& Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  THandOff Item{Method, true, false, {}};
  Enqueue(&Item);
  auto& Q = Sync();
  std::unique_lock Guard(Q.Lock);
  Q.Finished.wait(Guard, [&] { return Item.Done; });
  if (Item.Error) std::rethrow_exception(Item.Error);
}

void TThread::Queue(std::function<void()> Method) {
  Enqueue(new THandOff{std::move(Method), false, false, {}});
}

}  // namespace fp
