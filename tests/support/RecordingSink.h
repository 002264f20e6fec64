// An event sink for tests: it answers for _IVideoCaptureEvents and records
// every call it gets, with the call's shape, and can run a handler inside
// the call (to disconnect itself, call back into the control, ...).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "kestrova/IVideoCapture.h"
#include "platform/com/ComObject.h"

namespace kestrova::test {

// Invoke fills one of these for each call, adds it to the sink's public list and then passes it to
// the optional handler, so a handler already finds its own event there. Pointer arguments are kept
// only as whether they were given, and no field points into the caller's arguments, so a record
// outlives the call. The settings that refuse the events interface act in QueryInterface alone.
struct RecordedEvent {
  DISPID dispid = 0;
  UINT argCount = 0;
  UINT namedCount = 0;
  VARTYPE vt = VT_EMPTY;  // of the one argument, if any
  int32_t value = 0;      // lVal or boolVal
  WORD flags = 0;
  LCID lcid = 0;
  bool iidNull = false;
  bool resultGiven = false;
  bool exceptionGiven = false;
  bool argErrorGiven = false;
};

class RecordingSink final : public kp::ComObject<RecordingSink, IDispatch> {
 public:
  // Answers for _IVideoCaptureEvents unless `answerEvents` is false.
  static RecordingSink* Create(bool answerEvents = true) { return new RecordingSink(answerEvents); }

  static std::span<const kp::InterfaceEntry> InterfaceTable() {
    // Static, so the span returned below stays valid after the function ends.
    static constexpr kp::InterfaceEntry table[] = {
        kp::InterfaceEntryFor<RecordingSink, IDispatch>(IID_IDispatch),
        kp::InterfaceEntryFor<RecordingSink, IDispatch>(DIID__IVideoCaptureEvents),
    };
    return table;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    // This must come before the base's lookup, since the table lists the events interface either
    // way. IDispatch itself is still answered.
    if (!answerEvents_ && iid == DIID__IVideoCaptureEvents) {
      if (ppv != nullptr) *ppv = nullptr;
      return E_NOINTERFACE;
    }
    if (queryFailure_ != S_OK && iid == DIID__IVideoCaptureEvents) {
      if (ppv != nullptr) *ppv = nullptr;
      return queryFailure_;
    }
    return ComObject::QueryInterface(iid, ppv);
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                   UINT* argError) override {
    RecordedEvent event;
    event.dispid = dispid;
    event.argCount = params->cArgs;
    event.namedCount = params->cNamedArgs;
    // With no arguments rgvarg is not read, and vt and value keep VT_EMPTY and 0.
    if (params->cArgs > 0) {
      event.vt = params->rgvarg[0].vt;
      // A VT_BOOL fills only the 16-bit boolVal, so VARIANT_TRUE is recorded as -1; reading lVal
      // would take in bytes that were never set.
      event.value =
          params->rgvarg[0].vt == VT_BOOL ? params->rgvarg[0].boolVal : params->rgvarg[0].lVal;
    }
    event.flags = flags;
    event.lcid = lcid;
    event.iidNull = riid == IID_NULL;
    event.resultGiven = result != nullptr;
    event.exceptionGiven = exception != nullptr;
    event.argErrorGiven = argError != nullptr;
    events.push_back(event);
    // The handler gets the local record, not the list's element: if it causes another Invoke, the
    // list may reallocate without harming the reference it holds.
    if (onEvent) onEvent(event);
    // Read after the handler, which can thus choose the result of the very call it runs in.
    return invokeResult;
  }

  // The events of one DISPID, in order.
  std::vector<RecordedEvent> Of(DISPID dispid) const {
    std::vector<RecordedEvent> found;
    for (const RecordedEvent& event : events)
      if (event.dispid == dispid) found.push_back(event);
    return found;
  }

  // S_OK lifts the failure again.
  void FailQueryWith(HRESULT hr) { queryFailure_ = hr; }

  std::vector<RecordedEvent> events;
  std::function<void(const RecordedEvent&)> onEvent;
  HRESULT invokeResult = S_OK;

 private:
  explicit RecordingSink(bool answerEvents) : answerEvents_(answerEvents) {}
  const bool answerEvents_;
  HRESULT queryFailure_ = S_OK;
};

}  // namespace kestrova::test
