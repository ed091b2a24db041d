/*
 * Collects the frames of one log write, then builds the commit that names them.
 */
#include "store/logappend.h"

namespace fp {

void TLogAppend::Wrote(std::size_t R, const TFileRange& Frame, std::uint32_t Crc,
                       const TFileRange& Replaced) {
  if (Replaced.Length) Erased.push_back(Replaced);
  // Frames, Placed and Crcs grow together, so one index means the same record in all three.
  Frames.push_back(Frame);
  Placed.push_back({R, Frame});
  Crcs.push_back(Crc);
}

const std::string& TLogAppend::CommitAt(std::uint64_t At) {
  Commit = CommitV2(Next, At, Frames, Erased);
  return Commit;
}

std::uint64_t TLogAppend::WrittenBytes() const {
  std::uint64_t Bytes = 0;
  for (const TFileRange& Frame : Frames) Bytes += Frame.Length;
  return Bytes;
}

}  // namespace fp
