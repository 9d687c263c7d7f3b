// Blocking calls from a worker thread into the user-interface thread.
//
// Widgets belong to the user-interface thread. A worker that must change a
// page (a progress bar, a label, a button) or ask the user something calls
// CallOnUiThread with the page as `context`: the function runs on the
// context's thread while the worker waits, and its result comes back, as a
// cross-thread SendMessage did. Called on the context's own thread, the
// function simply runs at once.
//
// Rules:
// - The user-interface thread must never block waiting for a worker that
//   may be inside such a call (join it only after it has ended; wait for it
//   by processing events or by reacting to its finished signal).
// - If `context` is destroyed before the call is served, the worker is
//   released and gets a value-initialised result; a null `context` gives
//   that result at once. A worker must therefore keep what it reads from a
//   page valid on its own (the page outlives its workers, or the worker
//   holds a QPointer and checks it inside the function).
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <type_traits>
#include <utility>

template <class F>
auto CallOnUiThread(QObject* context, F&& function) -> std::invoke_result_t<std::decay_t<F>&> {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  if (context == nullptr) {
    if constexpr (std::is_void_v<Result>) {
      return;
    } else {
      return Result{};
    }
  }
  if (QThread::currentThread() == context->thread()) return function();
  if constexpr (std::is_void_v<Result>) {
    QMetaObject::invokeMethod(context, std::forward<F>(function), Qt::BlockingQueuedConnection);
  } else {
    Result result{};
    QMetaObject::invokeMethod(context, std::forward<F>(function), Qt::BlockingQueuedConnection, &result);
    return result;
  }
}
