/*
 * Keeps one process-wide list of armed faults and a counter for each kind of call. Tests fill and
 * clear the list; the backends ask it about a call, which counts the call and, when a fault is
 * due, runs its callbacks and answers the error. The mutex guards the list; the counters and the
 * armed flag are atomic.
 */
#include "platform/faults.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/faults_internal.h"

namespace fp {

namespace {

struct TArmedFault {
  TFault Fault;
  int Seen = 0;  // matching calls since it was injected
};

struct TSeam {
  std::array<std::atomic<int>, SyscallKinds> Counts{};
  std::atomic<bool> Armed{false};  // the fast path: no fault, no lock
  std::mutex Lock;
  std::vector<TArmedFault> Faults;
};

TSeam& Seam() {
  static TSeam Instance;
  return Instance;
}

bool Matches(const std::filesystem::path& Filter, const std::filesystem::path& Path) {
  // A call without a path never meets a filtered fault.
  if (Path.empty()) return false;
  return Path.filename().native().find(Filter.native()) != std::filesystem::path::string_type::npos;
}

}  // namespace

void InjectFault(const TFault& Fault) {
  TSeam& S = Seam();
  std::lock_guard Guard(S.Lock);
  S.Faults.push_back({Fault, 0});
  S.Armed.store(true);
}

void ClearFaults() {
  TSeam& S = Seam();
  std::lock_guard Guard(S.Lock);
  S.Faults.clear();
  S.Armed.store(false);
  for (auto& Count : S.Counts) Count.store(0);
}

int CallCount(TSyscall Call) { return Seam().Counts[static_cast<std::size_t>(Call)].load(); }

std::optional<TErrorKind> InjectedFailure(TSyscall Call, const std::filesystem::path& Path,
                                          const std::filesystem::path& Other) {
  TSeam& S = Seam();
  S.Counts[static_cast<std::size_t>(Call)].fetch_add(1, std::memory_order_relaxed);
  if (!S.Armed.load(std::memory_order_acquire)) return std::nullopt;
  std::function<void()> Before;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> Saw;
  std::optional<TErrorKind> Failure;
  {
    std::lock_guard Guard(S.Lock);
    for (auto It = S.Faults.begin(); It != S.Faults.end(); ++It) {
      const TFault& Fault = It->Fault;
      if (Fault.Call != Call) continue;
      if (!Fault.PathFilter.empty() && !Matches(Fault.PathFilter, Path) &&
          !Matches(Fault.PathFilter, Other))
        continue;
      // With Nth 3, calls one and two raise Seen to 1 and 2 and pass on to later faults; the third
      // strikes.
      if (++It->Seen < Fault.Nth) continue;
      Before = Fault.Before;
      Saw = Fault.Saw;
      if (Fault.Fails) Failure = Fault.Error;
      // Fault refers into the erased element, so everything needed was copied out before.
      if (!Fault.Lasting) S.Faults.erase(It);
      break;
    }
  }
  // Run after the lock is released, so a callback may itself inject faults or make counted calls
  // without deadlock.
  if (Saw) Saw(Path, Other);
  if (Before) Before();
  return Failure;
}

}  // namespace fp
