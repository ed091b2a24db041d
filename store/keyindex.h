#pragma once
// The key index of the log's live records: key bytes to the row that holds them, for the one
// column looked up last, built on the first look-up and kept up to date as rows are posted, so
// that a store finds each key in constant time however many records there are. It keeps no key
// of its own: each slot holds a row's number and a part of its key's hash, and the key is read
// from the row when compared (8 bytes a slot, at most half the slots full), so 100,000 records
// cost it about 2 MiB instead of a copy of every key. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace fp {

class TKeyIndex {
 public:
  // The key row R holds now in the indexed column, or nullopt for a null value. It must answer
  // for every row the index holds, for as long as it holds them.
  using TKeyOf = std::function<std::optional<std::string_view>(std::size_t R)>;

  // Builds the index on Column from rows 0 to Count - 1, unless it is already on Column; KeyOf
  // is kept for the looks that follow.
  void On(std::size_t Column, std::size_t Count, TKeyOf KeyOf);
  // The column indexed, if any.
  std::optional<std::size_t> Column() const { return column_; }
  // The row of Key, if any row holds it.
  std::optional<std::size_t> Find(std::string_view Key) const;
  // Row R is about to stop holding its key (it is given another, or goes): called while it
  // still holds it. Nothing when another row holds that key.
  void Leaving(std::size_t R);
  // Row R now holds its key (a new row, or after Leaving). A key another row holds stays that
  // row's.
  void Holding(std::size_t R);
  // Drops the index (rows renumbered); the next look-up builds it again.
  void Clear();
  // As Clear, and gives its memory back.
  void Release();

 private:
  struct TSlot {
    std::uint32_t Row = 0;  // the row's number + 1; 0: empty
    std::uint32_t Hash = 0;
  };
  static std::uint32_t HashOf(std::string_view Key);
  // The slot Key is in, or the empty slot where it would go.
  std::size_t SlotOf(std::string_view Key, std::uint32_t Hash) const;
  void Grow();
  void Erase(std::size_t Slot);

  std::vector<TSlot> slots_;  // a power of two, or empty
  std::size_t used_ = 0;
  TKeyOf keyOf_;
  std::optional<std::size_t> column_;
};

}  // namespace fp
