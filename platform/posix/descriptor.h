#pragma once
// The backend's one descriptor holder: closed on every path out, and naming the file it was
// opened on, for error texts and the fault seam's path filter.

#include <unistd.h>

#include <filesystem>
#include <utility>

namespace fp {

class TDescriptor {
 public:
  TDescriptor() = default;
  TDescriptor(int Fd, std::filesystem::path Path) : fd_(Fd), path_(std::move(Path)) {}
  ~TDescriptor() { Reset(); }
  TDescriptor(TDescriptor&& Other) noexcept
      : fd_(std::exchange(Other.fd_, -1)), path_(std::move(Other.path_)) {}
  TDescriptor& operator=(TDescriptor&& Other) noexcept {
    if (this != &Other) {
      Reset();
      fd_ = std::exchange(Other.fd_, -1);
      path_ = std::move(Other.path_);
    }
    return *this;
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  const std::filesystem::path& Path() const { return path_; }
  // Gives the descriptor up without closing it; the caller closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and answers close()'s result, which a write-back must check.
  int Reset() {
    const int Result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return Result;
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace fp
