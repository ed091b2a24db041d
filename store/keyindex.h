#pragma once
// The key index of the log's live records: key bytes to the row that holds them, for the one
// column looked up last, built on the first look-up and kept up to date as rows are posted, so
// that a store finds each key in constant time however many records there are. One thread at a
// time.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class TKeyIndex {
 public:
  // The key of row R in the indexed column, or null for a null value.
  using TKeyOf = std::function<const std::string*(std::size_t R)>;

  // Builds the index on Column from rows 0 to Count - 1, unless it is already on Column.
  void On(std::size_t Column, std::size_t Count, const TKeyOf& KeyOf);
  // The column indexed, if any.
  std::optional<std::size_t> Column() const { return column_; }
  // The row of Key, if any row holds it.
  std::optional<std::size_t> Find(std::string_view Key) const;
  // Row R now holds New (null: a null value) where it held Old (null: nothing, or a new row).
  // A key another row holds stays that row's.
  void Moved(const std::string* Old, const std::string* New, std::size_t R);
  // Drops the index (rows renumbered); the next look-up builds it again.
  void Clear();
  // As Clear, and gives its memory back.
  void Release();

 private:
  std::unordered_map<std::string, std::size_t> rows_;
  std::optional<std::size_t> column_;
};
