// The notify window a worker hands to an engine: it carries the engine's
// messages to a page on the user-interface thread and waits there until the
// page has handled them, as a cross-thread SendMessage does.
//
// Before crossing threads it drops a WM_PROGRESS_POS of 0 or less (the
// receivers ignore those) and one equal to the last position sent, so
// progress never dominates a scan. A WM_ADD_ENTRY's entry is copied on the
// worker's side; the page's handler gets the copy by pointer, valid during
// the call.
//
// Lifetime: the object lives on the worker (usually on its stack) and may
// outlive the page: once the page is gone, messages are dropped.
// Thread: SendMessage is called on the worker thread only.
#pragma once

#include <QPointer>
#include <functional>

#include "engines/archive_entry.h"
#include "platform/notify_window.h"
#include "wizard/frame/ui_call.h"

class PageNotifyWindow final : public platform::NotifyWindow {
 public:
  // `handler` runs on `page`'s thread with the message; for WM_ADD_ENTRY
  // wParam points to an ArchiveEntry valid during the call.
  using Handler = std::function<void(platform::UINT, platform::WPARAM, platform::LPARAM)>;

  PageNotifyWindow(QObject* page, Handler handler) : m_page(page), m_handler(std::move(handler)) {}

  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    if (message == platform::WM_PROGRESS_POS) {
      const auto position = static_cast<std::int32_t>(wParam);
      if (position <= 0 || (m_hasLast && position == m_lastPosition)) return 0;
      m_hasLast = true;
      m_lastPosition = position;
    } else if (message == platform::WM_PROGRESS_RANGE) {
      // A new range starts a new run of positions.
      m_hasLast = false;
    }
    QObject* page = m_page.data();
    if (page == nullptr) return 0;
    if (message == platform::WM_ADD_ENTRY) {
      const ArchiveEntry copy = *reinterpret_cast<const ArchiveEntry*>(wParam);
      CallOnUiThread(page, [this, &copy, lParam] {
        if (m_page) m_handler(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&copy), lParam);
      });
      return 0;
    }
    CallOnUiThread(page, [this, message, wParam, lParam] {
      if (m_page) m_handler(message, wParam, lParam);
    });
    return 0;
  }

 private:
  QPointer<QObject> m_page;
  Handler m_handler;
  bool m_hasLast = false;
  std::int32_t m_lastPosition = 0;
};
