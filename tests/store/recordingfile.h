// A store file that records every write, cut and flush, and the image those make of it: what
// the power-cut tables build their crash states from.

#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/storefile.h"

namespace fp {

namespace crash {

struct TOp {
  enum TKind { Write, Cut, Flush, Replace } Kind;
  std::uint64_t Offset = 0;  // a cut's length
  std::string Bytes;         // a write's; a replacement's: the whole new file
};

// The unit a disk keeps or loses of a write.
inline constexpr std::uint64_t RecordedBlock = 4096;

// Puts Op on Image; for a write, only the parts in the blocks Keeps answers true for.
inline void Apply(std::string& Image, const TOp& Op,
                  const std::function<bool(std::uint64_t)>& Keeps = nullptr) {
  if (Op.Kind == TOp::Cut) Image.resize(static_cast<std::size_t>(Op.Offset));
  if (Op.Kind == TOp::Replace) Image = Op.Bytes;
  if (Op.Kind != TOp::Write) return;
  const std::uint64_t End = Op.Offset + Op.Bytes.size();
  for (std::uint64_t At = Op.Offset; At < End;) {
    const std::uint64_t Next = std::min(End, (At / RecordedBlock + 1) * RecordedBlock);
    if (!Keeps || Keeps(At / RecordedBlock)) {
      if (Image.size() < Next) Image.resize(static_cast<std::size_t>(Next));
      std::copy(Op.Bytes.begin() + static_cast<std::ptrdiff_t>(At - Op.Offset),
                Op.Bytes.begin() + static_cast<std::ptrdiff_t>(Next - Op.Offset),
                Image.begin() + static_cast<std::ptrdiff_t>(At));
    }
    At = Next;
  }
}

// Forwards every call to the real file and records what changes the disk; Noted, where given,
// runs after each record.
class TRecordingFile : public TStoreFile {
 public:
  TRecordingFile(std::unique_ptr<TStoreFile> Real, std::vector<TOp>& Ops,
                 std::function<void()> Noted = {})
      : real_(std::move(Real)), ops_(Ops), noted_(std::move(Noted)) {}
  std::uint64_t Size() const override { return real_->Size(); }
  std::string Identity() const override { return real_->Identity(); }
  void ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) override {
    real_->ReadAt(Offset, Data, Size);
  }
  void WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) override {
    real_->WriteAt(Offset, Data, Size);
    Note({TOp::Write, Offset, std::string(static_cast<const char*>(Data), Size)});
  }
  void Cut(std::uint64_t Size) override {
    real_->Cut(Size);
    Note({TOp::Cut, Size, {}});
  }
  void Flush() override {
    real_->Flush();
    Note({TOp::Flush, 0, {}});
  }

 private:
  void Note(TOp Op) {
    ops_.push_back(std::move(Op));
    if (noted_) noted_();
  }
  std::unique_ptr<TStoreFile> real_;
  std::vector<TOp>& ops_;
  std::function<void()> noted_;
};

}  // namespace crash

}  // namespace fp
