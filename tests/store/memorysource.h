#pragma once
// A log held in memory, for the reader's tests: a read past its end fails the test.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "format/archivev2.h"

namespace fp {

class TMemory : public TArchiveSource {
 public:
  explicit TMemory(std::string Bytes) : bytes_(std::move(Bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  void Read(std::uint64_t Offset, void* Data, std::size_t Size) override {
    ASSERT_LE(Offset + Size, bytes_.size()) << "read past the end";
    std::memcpy(Data, bytes_.data() + Offset, Size);
  }

 private:
  std::string bytes_;
};

}  // namespace fp
