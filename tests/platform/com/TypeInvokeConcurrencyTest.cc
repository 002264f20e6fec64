// Threads of one process calling members through one ITypeInfo at once, the
// first call of each thread among the first of the process: the call each
// builds, and the one description of a VARIANT passed by value that they
// all share, are theirs or read-only, so every call arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/TypeLibrary.h"

namespace {

struct ISum : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Add(VARIANT a, DOUBLE b, LONG c, DOUBLE* result) = 0;  // 3
};

// One per thread, so the threads share only the type information.
class Sum final : public ISum {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Add(VARIANT a, DOUBLE b, LONG c, DOUBLE* result) override {
    if (a.vt != VT_R8) return E_INVALIDARG;
    *result = a.dblVal + b + c;
    return S_OK;
  }
};

TEST(TypeInvokeConcurrency, ThreadsCallThroughOneTypeInfoAtOnce) {
  kp::TypeDescription type;
  type.name = u"ISum";
  type.implemented = {{kp::kHrefIUnknown, 0}};
  kp::FunctionDescription add;
  add.memid = 1;
  add.name = u"Add";
  add.vtableOffset = 3 * sizeof(void*);
  add.params = {{u"a", VT_VARIANT, PARAMFLAG_FIN},
                {u"b", VT_R8, PARAMFLAG_FIN},
                {u"c", VT_I4, PARAMFLAG_FIN},
                {u"result", VT_BYREF | VT_R8, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
  type.functions = {add};
  kp::TypeLibDescription lib;
  lib.name = u"SumLib";
  lib.types = {type};
  kp::ComPtr<ITypeLib> library;
  ASSERT_EQ(kp::CreateTypeLibFromDescription(lib, library.GetAddressOf()), S_OK);
  kp::ComPtr<ITypeInfo> info;
  ASSERT_EQ(library->GetTypeInfo(0, info.GetAddressOf()), S_OK);

  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Sum sum;
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        VARIANT args[3] = {};
        args[2].vt = VT_R8;  // a, reversed as DISPPARAMS wants
        args[2].dblVal = t;
        args[1].vt = VT_R8;
        args[1].dblVal = 0.5;
        args[0].vt = VT_I4;
        args[0].lVal = i;
        DISPPARAMS params{args, nullptr, 3, 0};
        VARIANT result;
        const HRESULT hr = info->Invoke(static_cast<ISum*>(&sum), 1, DISPATCH_METHOD, &params,
                                        &result, nullptr, nullptr);
        if (hr != S_OK || result.vt != VT_R8 || result.dblVal != t + 0.5 + i) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
