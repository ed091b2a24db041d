#pragma once
// What the fuzz targets share: a file's bytes in memory as the reader sees them, and a stop for
// anything that must never happen.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/archivev2.h"

[[noreturn]] inline void Fail(const char* What) {
  std::fprintf(stderr, "fuzz target: %s\n", What);
  std::abort();
}

// Reads past the end are a bug of the reader, which checks every length first.
class TFuzzSource : public TArchiveSource {
 public:
  explicit TFuzzSource(std::string Bytes) : bytes_(std::move(Bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  void Read(std::uint64_t Offset, void* Data, std::size_t Size) override {
    if (Offset > bytes_.size() || Size > bytes_.size() - Offset) Fail("read past the end");
    std::memcpy(Data, bytes_.data() + Offset, Size);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};
