#include "thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "report.h"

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
  bool Started = false;
};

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
  impl_->Ended.SetEvent();
}

void TThread::WaitFor() {
  if (!impl_->Started) return;
  if (IsMainThread()) {
    while (WaitForAny({&impl_->Ended, &SyncSignal()}) != 0) CheckSynchronize();
  } else {
    impl_->Ended.WaitFor();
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
