/*
 * Checks the VARIANT functions and the UniqueVariant holder against the rules of ownership: who
 * frees a string, array or reference, and what a refused call leaves behind. The helpers build
 * VARIANTs that own their value, so each test has to clear them or hand them on. References are
 * followed through CountingUnknown, whose count starts at 1 and must be back at 1 once the
 * VARIANTs are done. Strings are compared by address as well as by text, which tells a deep copy
 * from a shared pointer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/Automation.h"
#include "platform/com/CountingUnknown.h"
#include "platform/com/Interfaces.h"
#include "platform/com/UniqueBstr.h"

namespace {

using kp::test::CountingUnknown;

// Every byte becomes 0xAB, so vt starts as 0xABAB. VT_EMPTY is 0, and zeroed memory would let the
// VariantInit test pass without any work being done.
VARIANT Garbage() {
  VARIANT v;
  std::memset(&v, 0xAB, sizeof(v));
  return v;
}

VARIANT Bstr(const char16_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// The AddRef pays for the reference the VARIANT holds, so the count goes from 1 to 2 and
// VariantClear brings it back. The object must outlive the result.
VARIANT Unknown(CountingUnknown& object) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = object.Unknown();
  object.AddRef();
  return v;
}

TEST(VariantInit, SetsEmpty) {
  VARIANT v = Garbage();
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(VariantClear, ReleasesOwnedValuesAndLeavesEmpty) {
  CountingUnknown object;
  VARIANT unknown = Unknown(object);
  ASSERT_EQ(object.refs, 2u);
  EXPECT_EQ(VariantClear(&unknown), S_OK);
  EXPECT_EQ(unknown.vt, VT_EMPTY);
  EXPECT_EQ(object.refs, 1u);

  VARIANT dispatch;
  VariantInit(&dispatch);
  dispatch.vt = VT_DISPATCH;
  dispatch.pdispVal = &object;
  object.AddRef();
  EXPECT_EQ(VariantClear(&dispatch), S_OK);
  EXPECT_EQ(object.refs, 1u);

  // A null object pointer is a valid value, so clearing must succeed without calling Release
  // through it.
  VARIANT nullObject;
  VariantInit(&nullObject);
  nullObject.vt = VT_DISPATCH;
  nullObject.pdispVal = nullptr;
  EXPECT_EQ(VariantClear(&nullObject), S_OK);

  VARIANT text = Bstr(u"freed");  // ASan reports a leak if it is not
  EXPECT_EQ(VariantClear(&text), S_OK);
  EXPECT_EQ(text.vt, VT_EMPTY);

  VARIANT array;
  VariantInit(&array);
  array.vt = VT_ARRAY | VT_BSTR;
  array.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  // Only the second slot is filled. The first stays null, so freeing the array has to cope with an
  // empty element as well as free the string.
  static_cast<BSTR*>(array.parray->pvData)[1] = SysAllocString(u"element");
  EXPECT_EQ(VariantClear(&array), S_OK);
  EXPECT_EQ(array.vt, VT_EMPTY);
}

TEST(VariantClear, ByRefVariantsOwnNothing) {
  CountingUnknown object;
  IUnknown* held = object.Unknown();
  BSTR text = SysAllocString(u"kept");
  VARIANT byrefUnknown;
  byrefUnknown.vt = VT_BYREF | VT_UNKNOWN;
  byrefUnknown.ppunkVal = &held;
  VARIANT byrefBstr;
  byrefBstr.vt = VT_BYREF | VT_BSTR;
  byrefBstr.pbstrVal = &text;

  EXPECT_EQ(VariantClear(&byrefUnknown), S_OK);
  EXPECT_EQ(VariantClear(&byrefBstr), S_OK);
  EXPECT_EQ(byrefBstr.vt, VT_EMPTY);
  EXPECT_EQ(object.refs, 1u);
  EXPECT_EQ(kp::BstrView(text), u"kept");
  // The string still belongs to the test. Had VariantClear freed it through the reference, this
  // would be a second free.
  SysFreeString(text);
}

TEST(VariantClear, UnknownTypeIsRefusedAndLeftAsItWas) {
  // Covers an unassigned type number, types that cannot stand alone in a VARIANT, an array of
  // nothing, and the valid VT_I4 with an extra flag bit.
  for (VARTYPE vt : {VARTYPE(0x0FFF), VARTYPE(VT_VARIANT), VARTYPE(VT_VOID),
                     VARTYPE(VT_ARRAY | VT_EMPTY), VARTYPE(0x8000 | VT_I4)}) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.lVal = 42;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(v.vt, vt);
    EXPECT_EQ(v.lVal, 42);
  }
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(VariantClear, LockedArrayIsRefusedAndKept) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = SafeArrayCreateVector(VT_I4, 0, 1);
  // While the lock is held someone may be using the elements, so the clear must fail without
  // giving up the array. The same VARIANT clears normally after the unlock.
  ASSERT_EQ(SafeArrayLock(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
  ASSERT_EQ(SafeArrayUnlock(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(VariantCopy, DeepCopiesStringsAndAddsReferences) {
  // The embedded null shows that the copy goes by the stored length: one that stopped at the
  // terminator would hold 1 character instead of 3.
  const char16_t raw[] = {u'a', u'\0', u'b'};
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocStringLen(raw, 3);
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_NE(dest.bstrVal, src.bstrVal);
  EXPECT_EQ(kp::BstrView(dest.bstrVal), std::u16string_view(raw, 3));
  VariantClear(&src);
  VariantClear(&dest);

  CountingUnknown object;
  VARIANT unknown = Unknown(object);
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &unknown), S_OK);
  EXPECT_EQ(copy.punkVal, object.Unknown());
  // One reference is the object's own, one is held by the source and one by the copy.
  EXPECT_EQ(object.refs, 3u);
  VariantClear(&copy);
  VariantClear(&unknown);
  EXPECT_EQ(object.refs, 1u);
}

TEST(VariantCopy, ClearsWhatTheDestinationHeld) {
  CountingUnknown previous;
  VARIANT dest = Unknown(previous);
  VARIANT src = Bstr(u"new");
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(previous.refs, 1u);
  EXPECT_EQ(kp::BstrView(dest.bstrVal), u"new");
  VariantClear(&dest);
  VariantClear(&src);
}

TEST(VariantCopy, CopiesArraysElementByElement) {
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_ARRAY | VT_BSTR;
  // One element with lower bound 3, so index 3 lives at pvData[0]. A copy that rebuilt the array
  // from its size alone would lose the bound.
  src.parray = SafeArrayCreateVector(VT_BSTR, 3, 1);
  static_cast<BSTR*>(src.parray->pvData)[0] = SysAllocString(u"one");
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  ASSERT_NE(dest.parray, src.parray);
  LONG lbound = 0;
  EXPECT_EQ(SafeArrayGetLBound(dest.parray, 1, &lbound), S_OK);
  EXPECT_EQ(lbound, 3);
  BSTR copied = static_cast<BSTR*>(dest.parray->pvData)[0];
  EXPECT_NE(copied, static_cast<BSTR*>(src.parray->pvData)[0]);
  EXPECT_EQ(kp::BstrView(copied), u"one");
  VariantClear(&src);
  VariantClear(&dest);
}

TEST(VariantCopy, ByRefCopiesThePointerOnly) {
  LONG value = 7;
  VARIANT src;
  src.vt = VT_BYREF | VT_I4;
  src.plVal = &value;
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_BYREF | VT_I4);
  EXPECT_EQ(dest.plVal, &value);
}

// Clearing the destination first would free the very string a self-copy reads, and would lose the
// old value when the source turns out to be invalid. Both cases therefore expect the original
// pointer, not just equal text.
TEST(VariantCopy, SelfCopyAndBadSourceKeepTheDestination) {
  VARIANT v = Bstr(u"self");
  BSTR before = v.bstrVal;
  EXPECT_EQ(VariantCopy(&v, &v), S_OK);
  EXPECT_EQ(v.bstrVal, before);
  EXPECT_EQ(kp::BstrView(v.bstrVal), u"self");

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x0FFF;
  EXPECT_EQ(VariantCopy(&v, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(v.bstrVal, before);
  VariantClear(&v);
  EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
}

TEST(VariantCopy, SourceInsideTheDestinationsArraySurvives) {
  // The source is an element of the array the destination owns: clearing the
  // destination first would free the source before it is copied.
  VARIANT dest;
  VariantInit(&dest);
  dest.vt = VT_ARRAY | VT_VARIANT;
  dest.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  auto* element = static_cast<VARIANT*>(dest.parray->pvData);
  *element = Bstr(u"inner");
  ASSERT_EQ(VariantCopy(&dest, element), S_OK);
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_EQ(kp::BstrView(dest.bstrVal), u"inner");
  // The copy replaced the array, and the element went with it, so only dest is left to clear and
  // the element pointer must not be used again.
  VariantClear(&dest);
}

TEST(UniqueVariant, ClearsOnDestructionAndMovesOwnership) {
  CountingUnknown object;
  {
    kp::UniqueVariant a;
    a->vt = VT_UNKNOWN;
    a->punkVal = object.Unknown();
    object.AddRef();
    kp::UniqueVariant b(std::move(a));
    // The moved-from holder has to read as empty. If both kept the pointer, two destructors would
    // release one reference.
    EXPECT_EQ(a->vt, VT_EMPTY);
    EXPECT_EQ(b->punkVal, object.Unknown());
    EXPECT_EQ(object.refs, 2u);
  }
  EXPECT_EQ(object.refs, 1u);

  kp::UniqueVariant holder;
  // The assignment below copies the bits and adds no reference, so the holder takes over the one
  // in raw, and raw must not be cleared.
  VARIANT raw = Unknown(object);
  *holder.ReleaseAndGetAddressOf() = raw;
  // Detach hands the reference out without releasing it: the count stays 2 until out is cleared by
  // hand.
  VARIANT out = holder.Detach();
  EXPECT_EQ(holder->vt, VT_EMPTY);
  EXPECT_EQ(object.refs, 2u);
  VariantClear(&out);
  EXPECT_EQ(object.refs, 1u);
}

}  // namespace
