// The module as a host meets it: loaded with dlopen, the class factory from
// DllGetClassObject, a control created through it and driven through its
// interface table.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "kestrova/IVideoCapture.h"
#include "platform/win/Clock.h"

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

// Each test loads the module in SetUp and closes it in TearDown. Code reached through the two
// entry points and the interface pointers lives in that module, so a test has to release its
// objects and undo its server locks before it ends.
class ModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the symbols during the load, so an unresolved one fails here with the
    // dlerror text and not halfway through a test. RTLD_LOCAL keeps the exports out of global
    // lookup, hence the dlsym calls.
    module = dlopen(KESTROVA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(module, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when module can still be null.
    if (module != nullptr) dlclose(module);
  }

  void* module = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
};

TEST_F(ModuleTest, ClassFactoryCreatesControlsAndTheModuleCountsThem) {
  EXPECT_EQ(canUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      getClassObject(CLSID_VideoCapture, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE);

  IVideoCapture* control = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVideoCapture, reinterpret_cast<void**>(&control)),
            S_OK);
  LONG quality = 0;
  EXPECT_EQ(control->get_JpegQuality(&quality), S_OK);
  EXPECT_EQ(quality, 90);
  EXPECT_EQ(control->put_JpegQuality(101), S_OK);
  EXPECT_EQ(control->put_JpegQuality(-1), S_OK);
  control->get_JpegQuality(&quality);
  EXPECT_EQ(quality, 90);
  EXPECT_EQ(control->put_JpegQuality(0), S_OK);
  control->get_JpegQuality(&quality);
  EXPECT_EQ(quality, 0);

  factory->Release();
  EXPECT_EQ(canUnloadNow(), S_FALSE);  // the control is still alive
  control->Release();
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, FactoryAndEntryPointResults) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject(IID_IVideoCapture, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(getClassObject(CLSID_VideoCapture, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(getClassObject(CLSID_VideoCapture, IID_IVideoCapture, &out), E_NOINTERFACE);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject(CLSID_VideoCapture, IID_IUnknown, reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVideoCapture, nullptr), E_POINTER);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  factory = nullptr;
  ASSERT_EQ(
      getClassObject(CLSID_VideoCapture, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), S_OK);
}

}  // namespace
