#include "platform/descriptors.h"

namespace fp {

// A process may hold about 16 million handles; the worker's batches never come near.
std::size_t OpenFileLimit() { return std::size_t{1} << 20; }

void ReserveOpenFiles(std::size_t) {}

}  // namespace fp
