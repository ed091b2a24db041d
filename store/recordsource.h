#pragma once
// The records a write puts in the log, as their owner (the dataset) holds them: the store engine
// asks for each value's length and bytes through this, wherever the bytes are (in memory, in a
// held file not yet read, in the log itself at a range), and never learns which. Records are
// numbered as their owner numbers them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "format/archivev2.h"

namespace fp {

// A value's own file could not be read while a write read it: that record is left out of the
// write, and the others go on. Error is what the read raised.
struct TUnreadValue {
  std::exception_ptr Error;
};

class TRecordSource {
 public:
  using TTake = std::function<void(const void* Data, std::size_t Size)>;
  virtual ~TRecordSource() = default;
  // Where record R stands in the log now (Length 0: not there).
  virtual TFileRange Frame(std::size_t R) const = 0;
  // Record R's content CRC when it stands in the log unchanged since, so that its blobs need no
  // second read; nullopt otherwise.
  virtual std::optional<std::uint32_t> StandingCrc(std::size_t R) const = 0;
  // Value I of record R: nullopt for null, else the bytes it takes now (a held file: its size
  // now, which the read that follows may find changed).
  virtual std::optional<std::uint64_t> Length(std::size_t R, std::size_t I) const = 0;
  // String value I of record R (not null).
  virtual std::string_view String(std::size_t R, std::size_t I) const = 0;
  // Blob value I of record R (not null) to Take, in pieces of at most StorePiece bytes; answers
  // how many bytes it gave, which is what the log then holds. Raises TUnreadValue when the
  // value's own file cannot be read; anything else it raises fails the write.
  virtual std::uint64_t Pieces(std::size_t R, std::size_t I, const TTake& Take) = 0;
  // Record R could not be read: answers whether it now stands as the log held it before (it is
  // written so, with its StandingCrc), or is to be left out.
  virtual bool BackToStanding(std::size_t R) = 0;
};

}  // namespace fp
