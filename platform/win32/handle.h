#pragma once
// The backend's one handle holder, closed on every path out with the function its kind needs,
// and naming the file or folder it was opened on, for error texts and the fault seam's filter.

#include <windows.h>

#include <filesystem>
#include <utility>

namespace fp {

template <class Traits>
class TBasicHandle {
 public:
  TBasicHandle() = default;
  TBasicHandle(HANDLE Handle, std::filesystem::path Path)
      : handle_(Handle), path_(std::move(Path)) {}
  ~TBasicHandle() { Reset(); }
  TBasicHandle(TBasicHandle&& Other) noexcept
      : handle_(Other.Release()), path_(std::move(Other.path_)) {}
  TBasicHandle& operator=(TBasicHandle&& Other) noexcept {
    if (this != &Other) {
      Reset();
      handle_ = Other.Release();
      path_ = std::move(Other.path_);
    }
    return *this;
  }
  TBasicHandle(const TBasicHandle&) = delete;
  TBasicHandle& operator=(const TBasicHandle&) = delete;

  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != Traits::Invalid(); }
  const std::filesystem::path& Path() const { return path_; }
  HANDLE Release() { return std::exchange(handle_, Traits::Invalid()); }
  // Closes now and answers whether closing worked, which a write-back must check.
  BOOL Reset() {
    const BOOL Result = Valid() ? Traits::Close(handle_) : TRUE;
    handle_ = Traits::Invalid();
    return Result;
  }

 private:
  HANDLE handle_ = Traits::Invalid();
  std::filesystem::path path_;
};

// CreateFileW: INVALID_HANDLE_VALUE on failure.
struct TFileHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static BOOL Close(HANDLE Handle) { return CloseHandle(Handle); }
};
// CreateFileMappingW, CreateEventW: NULL on failure.
struct TObjectHandleTraits {
  static HANDLE Invalid() { return nullptr; }
  static BOOL Close(HANDLE Handle) { return CloseHandle(Handle); }
};
struct TFindHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static BOOL Close(HANDLE Handle) { return ::FindClose(Handle); }
};
struct TNotificationHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static BOOL Close(HANDLE Handle) { return FindCloseChangeNotification(Handle); }
};

using THandle = TBasicHandle<TFileHandleTraits>;
using TObjectHandle = TBasicHandle<TObjectHandleTraits>;
using TFindHandle = TBasicHandle<TFindHandleTraits>;
using TNotificationHandle = TBasicHandle<TNotificationHandleTraits>;

// A read-only view of a whole file, with the section it was made from; the view goes first.
class TMappedView {
 public:
  TMappedView() = default;
  TMappedView(TObjectHandle Section, const void* View)
      : section_(std::move(Section)), view_(View) {}
  ~TMappedView() {
    if (view_) UnmapViewOfFile(view_);
  }
  TMappedView(TMappedView&& Other) noexcept
      : section_(std::move(Other.section_)), view_(std::exchange(Other.view_, nullptr)) {}
  TMappedView& operator=(TMappedView&&) = delete;
  TMappedView(const TMappedView&) = delete;
  TMappedView& operator=(const TMappedView&) = delete;

  const void* View() const { return view_; }

 private:
  TObjectHandle section_;
  const void* view_ = nullptr;
};

}  // namespace fp
