/*
 * Maps keys to rows in an open-addressed table with linear probing, reading the keys themselves
 * through keyOf_. On sizes the table and feeds each row to Holding; afterwards Leaving and Holding
 * follow the changes, and Find looks keys up. All of them rely on SlotOf, which needs an empty
 * slot to stop at, so the table stays at most half full.
 */
#include "store/keyindex.h"

#include <functional>
#include <utility>

namespace fp {

std::uint32_t TKeyIndex::HashOf(std::string_view Key) {
  const std::size_t Hash = std::hash<std::string_view>{}(Key);
  // Folds the high half in; widening first keeps the shift defined where size_t has 32 bits.
  return static_cast<std::uint32_t>(Hash ^ (static_cast<std::uint64_t>(Hash) >> 32));
}

std::size_t TKeyIndex::SlotOf(std::string_view Key, std::uint32_t Hash) const {
  const std::size_t Mask = slots_.size() - 1;
  for (std::size_t S = Hash & Mask;; S = (S + 1) & Mask) {
    const TSlot& Slot = slots_[S];
    if (Slot.Row == 0) return S;
    // Comparing hashes first avoids most key reads.
    if (Slot.Hash == Hash && keyOf_(Slot.Row - 1) == Key) return S;
  }
}

void TKeyIndex::Grow() {
  std::vector<TSlot> Old;
  Old.swap(slots_);
  slots_.assign(Old.empty() ? 16 : 2 * Old.size(), TSlot{});
  const std::size_t Mask = slots_.size() - 1;
  for (const TSlot& Slot : Old) {
    if (Slot.Row == 0) continue;
    // The stored hash is enough to place a slot again, so no key is read.
    std::size_t S = Slot.Hash & Mask;
    while (slots_[S].Row != 0) S = (S + 1) & Mask;
    slots_[S] = Slot;
  }
}

// Linear probing's erase without tombstones: each later slot of the run that may move back into
// the gap does, so that every look from its home still finds it.
void TKeyIndex::Erase(std::size_t Gap) {
  const std::size_t Mask = slots_.size() - 1;
  slots_[Gap] = TSlot{};
  --used_;
  for (std::size_t S = (Gap + 1) & Mask; slots_[S].Row != 0; S = (S + 1) & Mask) {
    // With 16 slots, Gap 15 and S 0, home 0 stays, while home 14 moves back into 15.
    const std::size_t Home = slots_[S].Hash & Mask;
    // Moves back when its home is not in the cyclic range (Gap, S].
    const bool HomeBetween = Gap <= S ? (Gap < Home && Home <= S) : (Gap < Home || Home <= S);
    if (HomeBetween) continue;
    slots_[Gap] = slots_[S];
    slots_[S] = TSlot{};
    Gap = S;
  }
}

void TKeyIndex::On(std::size_t Column, std::size_t Count, TKeyOf KeyOf) {
  if (column_ == Column) return;
  Clear();
  keyOf_ = std::move(KeyOf);
  std::size_t Size = 16;
  while (Size < 2 * Count) Size *= 2;
  slots_.assign(Size, TSlot{});
  // Set before the loop, because Holding does nothing without a column.
  column_ = Column;
  for (std::size_t R = 0; R < Count; ++R) Holding(R);
}

std::optional<std::size_t> TKeyIndex::Find(std::string_view Key) const {
  if (slots_.empty()) return std::nullopt;
  const TSlot& Slot = slots_[SlotOf(Key, HashOf(Key))];
  if (Slot.Row == 0) return std::nullopt;
  return Slot.Row - 1;
}

void TKeyIndex::Leaving(std::size_t R) {
  if (!column_) return;
  const std::optional<std::string_view> Key = keyOf_(R);
  if (!Key) return;
  const std::size_t S = SlotOf(*Key, HashOf(*Key));
  // With duplicate keys the slot may belong to another row, and then stays.
  if (slots_[S].Row == R + 1) Erase(S);
}

void TKeyIndex::Holding(std::size_t R) {
  if (!column_) return;
  const std::optional<std::string_view> Key = keyOf_(R);
  if (!Key) return;
  // Must precede SlotOf, since growing moves the slots.
  if (2 * (used_ + 1) > slots_.size()) Grow();
  const std::uint32_t Hash = HashOf(*Key);
  const std::size_t S = SlotOf(*Key, Hash);
  if (slots_[S].Row != 0) return;
  slots_[S] = {static_cast<std::uint32_t>(R + 1), Hash};
  ++used_;
}

void TKeyIndex::Clear() {
  slots_.clear();
  used_ = 0;
  column_.reset();
}

void TKeyIndex::Release() {
  // Unlike clear(), the swap frees the capacity.
  std::vector<TSlot>().swap(slots_);
  used_ = 0;
  keyOf_ = nullptr;
  column_.reset();
}

}  // namespace fp
