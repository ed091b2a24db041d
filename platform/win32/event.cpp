#include <windows.h>

#include <vector>

#include "platform/exceptions.h"
#include "platform/thread.h"
#include "platform/win32/handle.h"
#include "platform/win32/oserror.h"

namespace fp {

struct TEvent::Impl {
  TObjectHandle Event;
};

TEvent::TEvent(bool ManualReset, bool InitialState) : impl_(std::make_unique<Impl>()) {
  impl_->Event = TObjectHandle(CreateEventW(nullptr, ManualReset, InitialState, nullptr), {});
  if (!impl_->Event.Valid()) WinError<EOSError>("Cannot create event", {}, GetLastError());
}

TEvent::~TEvent() = default;

// The leading :: picks the Win32 function, which the member of the same name hides.
void TEvent::SetEvent() { ::SetEvent(impl_->Event.Get()); }
void TEvent::ResetEvent() { ::ResetEvent(impl_->Event.Get()); }

bool TEvent::WaitFor(std::optional<std::chrono::milliseconds> Timeout) {
  return WaitForAny({this}, Timeout).has_value();
}

TNativeHandle TEvent::Handle() const { return reinterpret_cast<TNativeHandle>(impl_->Event.Get()); }
bool TEvent::TryConsume() const { return true; }

bool TEvent::TakeLostSignal() const { return false; }

std::optional<std::chrono::milliseconds> TEvent::Unpolled() const { return std::nullopt; }

std::optional<std::size_t> WaitForAny(std::initializer_list<const TWaitable*> Objects,
                                      std::optional<std::chrono::milliseconds> Timeout) {
  // Kept in the order of Objects, so that the index Windows answers is also the caller's.
  std::vector<HANDLE> Handles;
  for (const TWaitable* Object : Objects)
    Handles.push_back(reinterpret_cast<HANDLE>(Object->Handle()));
  // A Timeout of zero only polls.
  DWORD Wait = Timeout ? static_cast<DWORD>(Timeout->count()) : INFINITE;
  // WaitForMultipleObjects answers the lowest signalled index and clears an auto-reset event.
  DWORD Result =
      WaitForMultipleObjects(static_cast<DWORD>(Handles.size()), Handles.data(), FALSE, Wait);
  if (Result == WAIT_TIMEOUT) return std::nullopt;
  // WAIT_OBJECT_0 + 1 gives index 1. WAIT_FAILED lies outside the range and is raised below, as
  // for an empty list or more than 64 objects.
  if (Result >= WAIT_OBJECT_0 && Result < WAIT_OBJECT_0 + Handles.size())
    return static_cast<std::size_t>(Result - WAIT_OBJECT_0);
  WinError<EOSError>("Cannot wait", {}, GetLastError());
}

}  // namespace fp
