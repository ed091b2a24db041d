/*
 * Holds one hash map from key to row; while column_ is empty no index stands, and Moved does
 * nothing until On builds one.
 */
#include "store/keyindex.h"

void TKeyIndex::On(std::size_t Column, std::size_t Count, const TKeyOf& KeyOf) {
  if (column_ == Column) return;
  rows_.clear();
  rows_.reserve(Count);
  // emplace keeps an existing entry, so of rows with equal keys the lowest wins.
  for (std::size_t R = 0; R < Count; ++R)
    if (const std::string* Key = KeyOf(R)) rows_.emplace(*Key, R);
  column_ = Column;
}

std::optional<std::size_t> TKeyIndex::Find(std::string_view Key) const {
  const auto Found = rows_.find(std::string(Key));
  if (Found == rows_.end()) return std::nullopt;
  return Found->second;
}

void TKeyIndex::Moved(const std::string* Old, const std::string* New, std::size_t R) {
  if (!column_) return;
  if (Old) {
    const auto Found = rows_.find(*Old);
    // The entry may belong to another row with the same key; then it stays.
    if (Found != rows_.end() && Found->second == R) rows_.erase(Found);
  }
  if (New) rows_.emplace(*New, R);
}

void TKeyIndex::Clear() {
  rows_.clear();
  column_.reset();
}

void TKeyIndex::Release() {
  // clear() may keep the buckets; the swap frees them.
  std::unordered_map<std::string, std::size_t>().swap(rows_);
  column_.reset();
}
