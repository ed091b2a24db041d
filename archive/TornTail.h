#pragma once
// What the program does with a torn last store of its archive, and what holdtext verify says it
// will do: one decision (store/recovery.h, JudgeTornTail) over the folder beside the archive.

#include "platform/dataset.h"
#include "store/recovery.h"

namespace fp {

// For the archive HoldDataSet has open: nullopt when it has no torn tail; else whether the
// program cuts it, or refuses the archive (a text file of the tail gone from the folder, or a
// record of a whole commit that no text file there accounts for).
std::optional<TTornVerdict> JudgeTornTail(const TClientDataSet& HoldDataSet);

}  // namespace fp
