// The receiver of an engine's reports. An engine calls SendMessage on the
// thread it runs on; the call is synchronous: it returns only after the
// receiver has handled the message, so an ArchiveEntry passed by address
// (WM_ADD_ENTRY) may live on the sender's stack and is copied by the
// receiver before it returns.
#pragma once

#include <cstdint>

namespace platform {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr UINT WM_USER = 0x0400;
// wParam: position (0..1000 from the engines; a member index from the
// extraction loops). Receivers ignore a position of 0 or less.
inline constexpr UINT WM_PROGRESS_POS = WM_USER + 1;
// wParam: low bound; lParam: high bound.
inline constexpr UINT WM_PROGRESS_RANGE = WM_USER + 2;
// wParam: address of an ArchiveEntry valid during the call.
inline constexpr UINT WM_ADD_ENTRY = WM_USER + 3;

class NotifyWindow {
 public:
  virtual ~NotifyWindow() = default;
  virtual LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

// Sends through `window` when there is one; an engine without a notify
// window runs silently.
inline LRESULT SendMessage(NotifyWindow* window, UINT message, WPARAM wParam, LPARAM lParam) {
  return window ? window->SendMessage(message, wParam, lParam) : 0;
}

}  // namespace platform
