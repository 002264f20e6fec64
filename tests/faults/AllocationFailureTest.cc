// A failed allocation at any point of an entry point's work answers
// E_OUTOFMEMORY, never an exception across the interface, and leaves a
// control that still works. This binary replaces operator new so that the
// n-th allocation of the calling thread fails, and sweeps n over every
// allocation a call makes.
#include <functional>

#include <gtest/gtest.h>

#include "control/VideoCaptureFactory.h"
#include "platform/com/Automation.h"
#include "platform/com/UniqueBstr.h"
#include "support/ControlHarness.h"
#include "support/ReplacedNew.h"

#ifndef KESTROVA_NO_NEW_REPLACEMENT

namespace kestrova {
namespace {

using test::allocationFailed;
using test::allocationsBeforeFailure;
using test::ControlHarness;

// Runs one attempt with the n-th allocation failing.
struct Attempt {
  // Makes what the call needs, with every allocation succeeding.
  std::function<void(ControlHarness&)> setup;
  // The entry point under test; runs with the failure armed.
  std::function<HRESULT(ControlHarness&)> call;
  // Afterwards, with memory back: the control still does its work.
  std::function<void(ControlHarness&)> recovers;
  // An event sink is connected only where the call needs one: a host's
  // sink that throws is the host's fault, not the control's.
  bool withSink = false;
  // A refusal the call documents for a failed allocation, besides
  // E_OUTOFMEMORY (S_OK when there is none).
  HRESULT shortageAnswer = S_OK;
};

// Sweeps n from 0 until a run of the call meets no failed allocation. Every
// answer is the call's own (`succeeded`) or E_OUTOFMEMORY, and the control
// recovers after each. Answers how many runs answered E_OUTOFMEMORY.
int Sweep(const Attempt& attempt, const std::function<bool(HRESULT)>& succeeded) {
  int outOfMemory = 0;
  for (long n = 0; n < 100000; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    ControlHarness::Options options;
    options.connectSink = attempt.withSink;
    ControlHarness harness(options);
    if (attempt.setup) attempt.setup(harness);
    allocationFailed = false;
    allocationsBeforeFailure = n;
    const HRESULT hr = attempt.call(harness);
    allocationsBeforeFailure = -1;
    if (!allocationFailed) {
      EXPECT_TRUE(succeeded(hr)) << std::hex << hr;
      if (attempt.recovers) attempt.recovers(harness);
      break;
    }
    if (hr == E_OUTOFMEMORY) {
      ++outOfMemory;
    } else if (hr != attempt.shortageAnswer) {
      EXPECT_TRUE(succeeded(hr)) << std::hex << hr;
    }
    if (attempt.recovers) attempt.recovers(harness);
    if (testing::Test::HasFailure()) break;
  }
  return outOfMemory;
}

bool IsOk(HRESULT hr) { return hr == S_OK; }

void ChooseFirstDriver(ControlHarness& h) { ASSERT_EQ(h.control->put_CaptureDriverIndex(0), S_OK); }

// After any failure: a stop, then a preview that starts and streams.
void PreviewStillWorks(ControlHarness& h) {
  VideoCaptureControl* c = h.control;
  EXPECT_EQ(c->StopPreview(), S_OK);
  LONG sizes = 0;
  c->get_VideoSizeCount(&sizes);
  if (sizes == 0) ChooseFirstDriver(h);
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(c->StartPreview(&ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  const uint32_t before = c->Pump().RateFrameCount();
  EXPECT_TRUE(h.WaitFor([&] { return c->Pump().RateFrameCount() >= before + 2; }));
  EXPECT_EQ(c->StopPreview(), S_OK);
}

TEST(AllocationFailure, StartPreviewAnswersOutOfMemoryAndThePreviewStillStarts) {
  const int failures = Sweep({ChooseFirstDriver,
                              [](ControlHarness& h) {
                                VARIANT_BOOL ok = VARIANT_FALSE;
                                return h.control->StartPreview(&ok);
                              },
                              PreviewStillWorks},
                             IsOk);
  EXPECT_GT(failures, 0);
}

TEST(AllocationFailure, ChoosingADriverAnswersOutOfMemoryAndCanBeDoneAgain) {
  const int failures =
      Sweep({nullptr, [](ControlHarness& h) { return h.control->put_CaptureDriverIndex(0); },
             [](ControlHarness& h) {
               ASSERT_EQ(h.control->put_CaptureDriverIndex(0), S_OK);
               LONG sizes = 0;
               h.control->get_VideoSizeCount(&sizes);
               EXPECT_EQ(sizes, 6);
               PreviewStillWorks(h);
             }},
            IsOk);
  EXPECT_GT(failures, 0);
}

TEST(AllocationFailure, LateBoundCallsAnswerOutOfMemory) {
  // By name, as a script host calls: the name is looked up, then the
  // member invoked with a converted argument (the driver choice, which
  // probes the device).
  // The test's own strings are made before any allocation can fail.
  kp::UniqueBstr name(kp::AllocBstrFromUtf8("captureDriverIndex"));
  kp::UniqueBstr text(kp::AllocBstrFromUtf8("0"));
  const int failures = Sweep({nullptr,
                              [&](ControlHarness& h) {
                                LPOLESTR names[] = {name.Get()};
                                DISPID id = 0;
                                HRESULT hr = h.control->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
                                if (FAILED(hr)) return hr;
                                VARIANT value;
                                VariantInit(&value);
                                value.vt = VT_BSTR;
                                value.bstrVal = text.Get();
                                DISPID named = DISPID_PROPERTYPUT;
                                DISPPARAMS params{&value, &named, 1, 1};
                                EXCEPINFO info{};
                                UINT argErr = 0;
                                hr = h.control->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT,
                                                       &params, nullptr, &info, &argErr);
                                SysFreeString(info.bstrSource);
                                SysFreeString(info.bstrDescription);
                                SysFreeString(info.bstrHelpFile);
                                // A member that failed inside comes back as an exception with its
                                // HRESULT.
                                if (hr == DISP_E_EXCEPTION) return info.scode;
                                return hr;
                              },
                              [](ControlHarness& h) {
                                ASSERT_EQ(h.control->put_CaptureDriverIndex(0), S_OK);
                                LONG sizes = 0;
                                h.control->get_VideoSizeCount(&sizes);
                                EXPECT_EQ(sizes, 6);
                                PreviewStillWorks(h);
                              }},
                             IsOk);
  EXPECT_GT(failures, 0);
}

TEST(AllocationFailure, ConnectionsAnswerOutOfMemory) {
  const int failures =
      Sweep({nullptr,
             [](ControlHarness& h) {
               IConnectionPoint* point = nullptr;
               HRESULT hr = h.control->FindConnectionPoint(DIID__IVideoCaptureEvents, &point);
               if (FAILED(hr)) return hr;
               IEnumConnectionPoints* points = nullptr;
               hr = h.control->EnumConnectionPoints(&points);
               if (points != nullptr) points->Release();
               DWORD cookie = 0;
               if (SUCCEEDED(hr)) hr = point->Advise(h.sink, &cookie);
               if (SUCCEEDED(hr)) hr = point->Unadvise(cookie);
               point->Release();
               return hr;
             },
             PreviewStillWorks, true,
             // A connection with no slot left for it is refused as over the limit.
             CONNECT_E_ADVISELIMIT},
            IsOk);
  EXPECT_GT(failures, 0);
}

TEST(AllocationFailure, TheClassFactoryAnswersOutOfMemory) {
  const int failures = Sweep({nullptr,
                              [](ControlHarness&) {
                                VideoCaptureFactory* factory = VideoCaptureFactory::Create();
                                if (factory == nullptr) return E_OUTOFMEMORY;
                                IUnknown* made = nullptr;
                                const HRESULT hr = factory->CreateInstance(
                                    nullptr, IID_IVideoCapture, reinterpret_cast<void**>(&made));
                                if (made != nullptr) made->Release();
                                factory->Release();
                                return hr;
                              },
                              nullptr},
                             IsOk);
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace kestrova

#endif  // KESTROVA_NO_NEW_REPLACEMENT
