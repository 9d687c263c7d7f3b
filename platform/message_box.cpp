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

}  // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  auto& current = CurrentHandler();
  MessageBoxHandler previous = current ? *current : MessageBoxHandler();
  current = handler ? std::make_shared<MessageBoxHandler>(std::move(handler)) : nullptr;
  return previous;
}

int ShowMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  std::shared_ptr<MessageBoxHandler> handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = CurrentHandler();
  }
  // Called outside the lock: a GUI handler blocks until the user answers.
  return handler ? (*handler)(text, caption, type) : IDOK;
}

}  // namespace platform
