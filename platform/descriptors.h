#pragma once
// How many files this process may hold open at once.

#include <cstddef>

namespace fp {

// The number of files the process may have open at the same time. The first call raises the
// limit as far as the system lets an unprivileged process (Linux: the soft RLIMIT_NOFILE,
// often 1024, up to the hard one), so that a store may hold a large batch open; later calls
// answer the same. Windows has no such limit for handles and answers a large fixed number.
// Any thread.
std::size_t OpenFileLimit();

// Makes room in the process's table of open files for Count of them at once (at most the
// limit), so that opening them later never grows it. Linux grows the table by doubling, and
// while the process has several threads each growth waits for an RCU grace period (10 to 20 ms
// on a loaded machine). Nothing stays open. Windows: nothing to do. Any thread; best effort.
void ReserveOpenFiles(std::size_t Count);

}  // namespace fp
