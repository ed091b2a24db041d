#include "platform/posix/waitingopens.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/descriptors.h"

namespace fp {

namespace {

class TWaitingOpens {
 public:
  bool Keep(TWaitingOwner Owner, TFileIdentity Identity, TDescriptor File) {
    // Each held file costs a descriptor; beyond this the watch looks again by time, and each
    // timed look tests every file not kept. What the table has beyond the rest: a batch's
    // files (half the limit, at most 4,096), the deleted files waiting for their last close
    // (an eighth, at most 1,024), and an eighth left for everything else; never
    // fewer than an eighth, and at most 65,536 (each also costs an inotify watch).
    static const std::size_t Most = [] {
      const std::size_t Limit = OpenFileLimit();
      const std::size_t Taken = std::min<std::size_t>(Limit / 2, 4096) +
                                std::min<std::size_t>(Limit / 8, 1024) + Limit / 8;
      return std::clamp<std::size_t>(Limit > Taken ? Limit - Taken : 0,
                                     std::max<std::size_t>(Limit / 8, 1), 65536);
    }();
    std::lock_guard Guard(lock_);
    if (kept_.contains(Identity)) return true;
    if (kept_.size() >= Most) return false;
    kept_.emplace(Identity, TWaiting{Owner, std::move(File)});
    return true;
  }

  bool Kept(TFileIdentity Identity) {
    std::lock_guard Guard(lock_);
    return kept_.contains(Identity);
  }

  void KeepOnly(TWaitingOwner Owner, const std::set<TFileIdentity>& Identities) {
    std::map<TFileIdentity, TWaiting> Dropped;  // closed outside the lock
    std::lock_guard Guard(lock_);
    for (auto It = kept_.begin(); It != kept_.end();) {
      const auto Next = std::next(It);
      if (It->second.Owner == Owner && !Identities.contains(It->first))
        Dropped.insert(kept_.extract(It));
      It = Next;
    }
  }

  TWaiting Take(TFileIdentity Identity) {
    std::lock_guard Guard(lock_);
    const auto It = kept_.find(Identity);
    if (It == kept_.end()) return {};
    TWaiting Waiting = std::move(It->second);
    kept_.erase(It);
    return Waiting;
  }

  void Return(TFileIdentity Identity, TWaiting Waiting) {
    std::lock_guard Guard(lock_);
    kept_.emplace(Identity, std::move(Waiting));
  }

 private:
  std::mutex lock_;
  std::map<TFileIdentity, TWaiting> kept_;
};

TWaitingOpens& WaitingOpens() {
  static TWaitingOpens Opens;
  return Opens;
}

}  // namespace

TWaitingOwner NewWaitingOwner() {
  static std::atomic<TWaitingOwner> Last{0};
  return ++Last;
}

bool KeepWaiting(TWaitingOwner Owner, TFileIdentity Identity, TDescriptor File) {
  return WaitingOpens().Keep(Owner, Identity, std::move(File));
}

bool IsKeptWaiting(TFileIdentity Identity) { return WaitingOpens().Kept(Identity); }

void KeepWaitingOnly(TWaitingOwner Owner, const std::set<TFileIdentity>& Identities) {
  WaitingOpens().KeepOnly(Owner, Identities);
}

TWaiting TakeWaiting(TFileIdentity Identity) { return WaitingOpens().Take(Identity); }

void ReturnWaiting(TFileIdentity Identity, TWaiting Waiting) {
  WaitingOpens().Return(Identity, std::move(Waiting));
}

}  // namespace fp
