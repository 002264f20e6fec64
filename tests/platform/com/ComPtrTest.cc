#include <gtest/gtest.h>

#include <utility>

#include "platform/com/ComPtr.h"
#include "platform/com/CountingUnknown.h"

namespace {

using kp::ComPtr;
using kp::test::CountingUnknown;

// Each test ends with the object back at the test's own single reference,
// which is what a balanced ComPtr leaves behind.
class ComPtrTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(b.refs, 1u);
  }
  CountingUnknown a{true};
  CountingUnknown b{false};
};

TEST_F(ComPtrTest, RawPointerAddsAReferenceAndDestructionDropsIt) {
  {
    ComPtr<IDispatch> p(&a);
    EXPECT_EQ(a.refs, 2u);
    EXPECT_EQ(p.Get(), &a);
    EXPECT_TRUE(p);
    EXPECT_FALSE(p == nullptr);
    EXPECT_TRUE(p != nullptr);
  }
  ComPtr<IUnknown> empty;
  ComPtr<IUnknown> alsoEmpty(nullptr);
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty == nullptr);
  EXPECT_TRUE(nullptr == alsoEmpty);
}

TEST_F(ComPtrTest, AttachAndAdoptTakeOverWithoutAddingAReference) {
  a.AddRef();
  {
    ComPtr<IDispatch> p = ComPtr<IDispatch>::Adopt(&a);
    EXPECT_EQ(a.refs, 2u);
  }
  a.AddRef();
  b.AddRef();
  ComPtr<IUnknown> p;
  p.Attach(a.Unknown());
  EXPECT_EQ(a.refs, 2u);
  p.Attach(b.Unknown());  // releases a
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 2u);
  // Handing over a second reference to the same object keeps just one.
  b.AddRef();
  p.Attach(b.Unknown());
  EXPECT_EQ(b.refs, 2u);
}

TEST_F(ComPtrTest, CopyAddsMoveTransfersAssignmentReleasesTheOld) {
  ComPtr<IUnknown> p(a.Unknown());
  ComPtr<IUnknown> copy(p);
  EXPECT_EQ(a.refs, 3u);
  ComPtr<IUnknown> moved(std::move(copy));
  EXPECT_EQ(a.refs, 3u);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(moved, p);

  ComPtr<IUnknown> other(b.Unknown());
  other = p;  // drops b, adds a
  EXPECT_EQ(b.refs, 1u);
  EXPECT_EQ(a.refs, 4u);
  other = std::move(moved);
  EXPECT_EQ(a.refs, 3u);

  auto& self = other;
  other = self;
  EXPECT_EQ(a.refs, 3u);
  EXPECT_EQ(other.Get(), a.Unknown());

  other = b.Unknown();
  EXPECT_EQ(a.refs, 2u);
  EXPECT_EQ(b.refs, 2u);
  other = nullptr;
  EXPECT_EQ(b.refs, 1u);
}

TEST_F(ComPtrTest, DerivedInterfaceConvertsToBase) {
  ComPtr<IDispatch> dispatch(&a);
  ComPtr<IUnknown> unknown(dispatch);
  EXPECT_EQ(a.refs, 3u);
  ComPtr<IUnknown> moved(std::move(dispatch));
  EXPECT_EQ(a.refs, 3u);
  EXPECT_EQ(dispatch, nullptr);
}

TEST_F(ComPtrTest, DetachResetAndOutParameters) {
  ComPtr<IUnknown> p(a.Unknown());
  IUnknown* raw = p.Detach();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(a.refs, 2u);
  raw->Release();

  p = a.Unknown();
  p.Reset();
  EXPECT_EQ(a.refs, 1u);

  // An out parameter filled by a callee, as QueryInterface does.
  ComPtr<IUnknown> out;
  ASSERT_EQ(a.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out.GetAddressOf())), S_OK);
  EXPECT_EQ(a.refs, 2u);
  // ReleaseAndGetAddressOf drops the reference already held before the
  // callee overwrites it; GetAddressOf would leak it here.
  ASSERT_EQ(b.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(out.Get(), b.Unknown());
}

TEST_F(ComPtrTest, AsQueriesAndReportsFailure) {
  ComPtr<IUnknown> unknown(a.Unknown());
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(unknown.As(&dispatch, IID_IDispatch), S_OK);
  EXPECT_EQ(dispatch.Get(), &a);
  EXPECT_EQ(a.refs, 3u);

  // A failed query leaves the target empty, releasing what it held.
  ComPtr<IUnknown> plain(b.Unknown());
  EXPECT_EQ(plain.As(&dispatch, IID_IDispatch), E_NOINTERFACE);
  EXPECT_EQ(dispatch, nullptr);
  EXPECT_EQ(a.refs, 2u);

  ComPtr<IUnknown> empty;
  ComPtr<IUnknown> target(a.Unknown());
  EXPECT_EQ(empty.As(&target, IID_IUnknown), E_POINTER);
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(unknown.As<IUnknown>(nullptr, IID_IUnknown), E_POINTER);
}

}  // namespace
