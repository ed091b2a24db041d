#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace fp {

namespace {

std::size_t RaiseLimit() {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) return 1024;  // the usual soft default
  if (Limit.rlim_cur < Limit.rlim_max) {
    rlimit Raised = Limit;
    Raised.rlim_cur = Limit.rlim_max;
    // Refused (a hard limit above the kernel's nr_open): the soft one stays as it was.
    if (setrlimit(RLIMIT_NOFILE, &Raised) == 0) Limit = Raised;
  }
  // Unlimited, or past what a size holds: as many as anyone will ask for.
  constexpr rlim_t Ample = 1 << 20;
  return static_cast<std::size_t>(std::min<rlim_t>(Limit.rlim_cur, Ample));
}

}  // namespace

std::size_t OpenFileLimit() {
  // A static's initialisation runs once, even with threads racing to it.
  static const std::size_t Limit = RaiseLimit();
  return Limit;
}

void ReserveOpenFiles(std::size_t Count) {
  Count = std::min(Count, OpenFileLimit());
  if (Count < 2) return;
  // A descriptor placed at the top grows the table once, to hold every one below it; the
  // table keeps its size after the descriptor is closed.
  const int Any = open("/", O_PATH | O_CLOEXEC);
  if (Any < 0) return;
  const int Top = fcntl(Any, F_DUPFD_CLOEXEC, static_cast<int>(Count - 1));
  if (Top >= 0) close(Top);
  close(Any);
}

}  // namespace fp
