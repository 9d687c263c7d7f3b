/*
 * Keeps one process-wide handler behind a mutex and, per thread, a chain of captures linked
 * innermost first. ShowMessageBox offers a box to the calling thread's captures from the innermost
 * outward, then to the handler. The handler sits in a shared_ptr so a caller copies it under the
 * lock and runs it unlocked, and a concurrent replacement cannot destroy the copy being run.
 */
#include "platform/message_box.h"

#include <memory>
#include <mutex>

namespace platform {

namespace {

std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<MessageBoxHandler>& CurrentHandler() {
  static std::shared_ptr<MessageBoxHandler> handler;
  return handler;
}

// The innermost capture of this thread.
thread_local ScopedMessageBoxCapture* t_capture = nullptr;

}  // namespace

// Pushes itself onto this thread's chain; the destructor restores m_outer, so captures must be
// destroyed in the reverse order of their making.
ScopedMessageBoxCapture::ScopedMessageBoxCapture(Take take) : m_take(std::move(take)), m_outer(t_capture) {
  t_capture = this;
}

ScopedMessageBoxCapture::~ScopedMessageBoxCapture() { t_capture = m_outer; }

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  auto& current = CurrentHandler();
  // An empty handler is stored as a null pointer and comes back as an empty function when it is
  // the one replaced.
  MessageBoxHandler previous = current ? *current : MessageBoxHandler();
  current = handler ? std::make_shared<MessageBoxHandler>(std::move(handler)) : nullptr;
  return previous;
}

int ShowMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  for (ScopedMessageBoxCapture* capture = t_capture; capture != nullptr; capture = capture->m_outer) {
    // A capture with an empty Take is passed over; the first that accepts ends the walk with IDOK.
    if (capture->m_take && capture->m_take(text, caption, type)) return IDOK;
  }
  std::shared_ptr<MessageBoxHandler> handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = CurrentHandler();
  }
  // Called outside the lock: a GUI handler blocks until the user answers.
  return handler ? (*handler)(text, caption, type) : IDOK;
}

}  // namespace platform
