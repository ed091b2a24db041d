#pragma once
// How many files this process may hold open at once.

#include <cstddef>

// The number of files the process may have open at the same time. The first call raises the
// limit as far as the system lets an unprivileged process (Linux: the soft RLIMIT_NOFILE,
// often 1024, up to the hard one), so that a store may hold a large batch open; later calls
// answer the same. Windows has no such limit for handles and answers a large fixed number.
// Any thread.
std::size_t OpenFileLimit();
