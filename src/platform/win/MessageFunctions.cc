// The message and timer functions of the interface, in front of the calling
// thread's MessageQueue.
#include "platform/win/ClockSource.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/WindowManager.h"

using kp::win::ClockSource;
using kp::win::MessageFilter;
using kp::win::MessageQueue;
using kp::win::WindowManager;

namespace {

MSG MakeMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return MSG{hwnd, message, wParam, lParam, ClockSource::Tick(), {0, 0}};
}

}  // namespace

extern "C" {

LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return WindowManager::Instance().Send(hWnd, Msg, wParam, lParam);
}

BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == nullptr) {
    auto queue = MessageQueue::Current();
    return queue && queue->Post(MakeMessage(nullptr, Msg, wParam, lParam)) ? TRUE : FALSE;
  }
  auto window = WindowManager::Instance().Find(hWnd);
  if (!window) return FALSE;
  // The queue checks again, under its own lock, that the window is still
  // one of its own: a window destroyed meanwhile gets nothing.
  return window->queue->Post(MakeMessage(hWnd, Msg, wParam, lParam)) ? TRUE : FALSE;
}

BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto queue = MessageQueue::ForThread(idThread);
  return queue && queue->Post(MakeMessage(nullptr, Msg, wParam, lParam)) ? TRUE : FALSE;
}

void PostQuitMessage(int nExitCode) {
  if (auto queue = MessageQueue::Current()) queue->PostQuit(nExitCode);
}

BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  auto queue = MessageQueue::Current();
  if (lpMsg == nullptr || !queue) return -1;
  const MessageFilter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  switch (queue->Retrieve(lpMsg, filter, true, true)) {
    case MessageQueue::Retrieved::kMessage: return TRUE;
    case MessageQueue::Retrieved::kQuit: return FALSE;
    default:
      // The window to filter on is not (or no longer) one of the thread's.
      return -1;
  }
}

BOOL PeekMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  auto queue = MessageQueue::Current();
  if (lpMsg == nullptr || !queue) return FALSE;
  const MessageFilter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  switch (queue->Retrieve(lpMsg, filter, (wRemoveMsg & PM_REMOVE) != 0, false)) {
    case MessageQueue::Retrieved::kMessage:
    case MessageQueue::Retrieved::kQuit: return TRUE;
    default: return FALSE;
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* lpMsg) {
  auto queue = MessageQueue::Current();
  if (lpMsg == nullptr || !queue) return 0;
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    // Only the procedure of a running timer is called: the message may have
    // been posted by anyone, with any value in it.
    const auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
    if (!queue->HasTimer(lpMsg->hwnd, lpMsg->wParam, proc)) return 0;
    proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, ClockSource::Tick());
    return 0;
  }
  auto window = WindowManager::Instance().FindOwned(lpMsg->hwnd, queue.get());
  if (!window) return 0;
  return window->windowClass->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WaitMessage() {
  auto queue = MessageQueue::Current();
  if (!queue) return FALSE;
  queue->WaitForInput();
  return TRUE;
}

DWORD GetCurrentThreadId() {
  // Creating the queue here lets another thread post to this one as soon as
  // it has been told its id.
  MessageQueue::Current();
  return MessageQueue::CallingThreadId();
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  auto queue = MessageQueue::Current();
  if (!queue) return 0;
  return queue->SetTimer(hWnd, nIDEvent, uElapse, lpTimerFunc);
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  auto queue = MessageQueue::Current();
  return queue && queue->KillTimer(hWnd, uIDEvent) ? TRUE : FALSE;
}

}  // extern "C"
