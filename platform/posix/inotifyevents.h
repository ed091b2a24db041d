#pragma once
// Reading an inotify queue: the one loop behind the folder's watches, the open tracker and the
// exclusive open's fallback watch.

#include <limits.h>
#include <sys/inotify.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace fp {

// Reads every event queued, each through Read (read(2) or a stand-in with its answers), and
// passes each to Take, its name following it in place. Answers false when a read failed for
// a reason other than an empty queue.
template <typename TRead, typename TTake>
bool ReadEvents(TRead&& Read, TTake&& Take) {
  // Room for at least one event with the longest name, or read() refuses with EINVAL.
  alignas(inotify_event) char Buffer[16384];
  for (;;) {
    const ssize_t Length = Read(Buffer, sizeof Buffer);
    if (Length < 0 && errno == EINTR) continue;
    if (Length <= 0) return Length == 0 || errno == EAGAIN;  // EAGAIN: drained
    for (ssize_t At = 0; At + static_cast<ssize_t>(sizeof(inotify_event)) <= Length;) {
      const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
      Take(*Event);
      At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
    }
    // A read hands over every event that fits: with room left for the longest, the queue was
    // empty, and the read that would say so is spared.
    if (sizeof Buffer - static_cast<std::size_t>(Length) >= sizeof(inotify_event) + NAME_MAX + 1)
      return true;
  }
}

}  // namespace fp
