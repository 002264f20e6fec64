/*
 * Exercises the SAFEARRAY functions for one-dimensional arrays: creation, bounds, locking,
 * destruction and deep copy. Tests fill elements by casting pvData, so ownership of strings,
 * references and nested arrays passes to the array, and SafeArrayDestroy must release them.
 * CountingUnknown makes reference ownership measurable: its count has to return to 1, the test's
 * own reference, once the arrays are gone. Locks gate destruction, so an array has to be unlocked
 * before it can be freed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/CountingUnknown.h"
#include "platform/com/Interfaces.h"

namespace {

using kp::test::CountingUnknown;

// Sizes assume a 64-bit build: pointer elements take 8 bytes and a VARIANT takes 24.
struct ElementCase {
  VARTYPE vt;
  ULONG size;
  USHORT typeFlag;  // the FADF_ flag that names the element kind, if any
};

TEST(SafeArrayCreate, EachElementTypeHasItsSizeTypeAndZeroedData) {
  const std::vector<ElementCase> cases = {
      {VT_UI1, 1, 0},
      {VT_I1, 1, 0},
      {VT_I2, 2, 0},
      {VT_UI2, 2, 0},
      {VT_BOOL, 2, 0},
      {VT_I4, 4, 0},
      {VT_UI4, 4, 0},
      {VT_R4, 4, 0},
      {VT_R8, 8, 0},
      {VT_BSTR, 8, FADF_BSTR},
      {VT_UNKNOWN, 8, FADF_UNKNOWN},
      {VT_DISPATCH, 8, FADF_DISPATCH},
      {VT_VARIANT, 24, FADF_VARIANT},
  };
  for (const auto& c : cases) {
    // Puts the element type in failure messages, since all cases share the same assertions.
    SCOPED_TRACE(c.vt);
    SAFEARRAY* psa = SafeArrayCreateVector(c.vt, 0, 5);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), c.size);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    EXPECT_TRUE(psa->fFeatures & FADF_HAVEVARTYPE);
    // The mask drops unrelated bits such as FADF_HAVEVARTYPE, so an expected 0 means that none of
    // the four kind flags is set.
    EXPECT_EQ(psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT),
              c.typeFlag);
    // Hosts read the element type from the 4 bytes before the header.
    uint32_t stored = 0;
    // memcpy reads the hidden field without an aliasing or alignment assumption about the bytes in
    // front of the header.
    std::memcpy(&stored, reinterpret_cast<const char*>(psa) - 4, sizeof(stored));
    EXPECT_EQ(stored, c.vt);
    EXPECT_EQ(psa->cLocks, 0u);
    const auto* bytes = static_cast<const unsigned char*>(psa->pvData);
    // Zeroed data is what makes unfilled elements valid: a zero BSTR or interface pointer is null
    // and a zero VARIANT is VT_EMPTY. For VT_VARIANT this checks 5 * 24 = 120 bytes.
    for (ULONG i = 0; i < 5 * c.size; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // The alignment holds for one-byte element types too, not just for doubles and pointers.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(psa->pvData) % 8, 0u);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  }
}

TEST(SafeArrayCreate, UnsupportedTypesDimensionsAndOverflowAnswerNull) {
  // VT_I4 alone is accepted, but combining it with VT_BYREF or VT_ARRAY makes it an invalid
  // element type.
  for (VARTYPE vt : {VARTYPE(VT_EMPTY), VARTYPE(VT_NULL), VARTYPE(VT_VOID), VARTYPE(0x0FFF),
                     VARTYPE(VT_BYREF | VT_I4), VARTYPE(VT_ARRAY | VT_I4)}) {
    EXPECT_EQ(SafeArrayCreateVector(vt, 0, 1), nullptr) << vt;
  }
  // The bounds themselves are valid, so the refusals below come from the dimension count: only 1
  // is accepted.
  SAFEARRAYBOUND bounds[2] = {{3, 0}, {4, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, bounds), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, bounds), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0xFFFFFFFFu), nullptr);
  // 0x20000000 * 8 is exactly 2^32, which would wrap to 0 in a 32-bit size calculation and yield a
  // tiny buffer for a huge array.
  EXPECT_EQ(SafeArrayCreateVector(VT_R8, 0, 0x20000000u), nullptr);
  // An upper bound past LONG's range cannot be reported.
  EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0x7FFFFFFF, 2), nullptr);
}

TEST(SafeArrayBounds, UpperBoundFollowsLowerBoundAndCount) {
  struct BoundCase {
    LONG lbound;
    ULONG count;
    LONG ubound;
  };
  // The upper bound is lbound + count - 1, so -10 with 5 elements ends at -6. An empty array ends
  // one below its start: 5 with 0 elements gives 4. The last case reaches the largest LONG without
  // passing it.
  const std::vector<BoundCase> cases = {
      {0, 4, 3}, {1, 4, 4}, {-10, 5, -6}, {5, 0, 4}, {0, 0, -1}, {0x7FFFFFFF, 1, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I2, c.lbound, c.count);
    ASSERT_NE(psa, nullptr) << c.lbound << " " << c.count;
    // No case expects 123, so an output left unwritten fails the comparison.
    LONG lower = 123, upper = 123;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &upper), S_OK);
    EXPECT_EQ(lower, c.lbound);
    EXPECT_EQ(upper, c.ubound);
    SafeArrayDestroy(psa);
  }

  // The element count comes first in SAFEARRAYBOUND: three elements starting at -1 end at 1.
  SAFEARRAYBOUND bound = {3, -1};
  SAFEARRAY* psa = SafeArrayCreate(VT_R8, 1, &bound);
  ASSERT_NE(psa, nullptr);
  LONG value = 0;
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &value), S_OK);
  EXPECT_EQ(value, 1);
  // Dimensions are numbered from 1, so 0 and 2 are the nearest invalid values on either side.
  for (UINT dim : {0u, 2u}) {
    EXPECT_EQ(SafeArrayGetLBound(psa, dim, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, dim, &value), DISP_E_BADINDEX);
  }
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetUBound(nullptr, 1, &value), E_INVALIDARG);
  SafeArrayDestroy(psa);
}

TEST(SafeArrayLocks, CountNestAndProtectFromDestroy) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 3);
  ASSERT_NE(psa, nullptr);
  // Unlocking at a count of zero has to fail rather than wrap the unsigned counter.
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);

  void* data = nullptr;
  // SafeArrayAccessData takes a lock as well as returning the pointer, so the explicit lock below
  // raises the count to 2.
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  EXPECT_EQ(data, psa->pvData);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(psa->cLocks, 2u);
  // A refused destroy must leave the array intact, because the following calls keep using it.
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED) << "still one lock";
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

  EXPECT_EQ(SafeArrayDestroy(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayUnlock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(nullptr, &data), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetElemsize(nullptr), 0u);
  VARTYPE vt;
  EXPECT_EQ(SafeArrayGetVartype(nullptr, &vt), E_INVALIDARG);
}

// Destroying frees every owned element; ASan reports a leak otherwise, and
// the counting object shows each reference dropped exactly once.
TEST(SafeArrayDestroy, FreesStringsVariantsAndReferences) {
  CountingUnknown object;

  SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 3);
  auto* texts = static_cast<BSTR*>(strings->pvData);
  texts[0] = SysAllocString(u"a");
  texts[2] = SysAllocString(u"c");  // [1] stays null, which is valid
  EXPECT_EQ(SafeArrayDestroy(strings), S_OK);

  SAFEARRAY* objects = SafeArrayCreateVector(VT_UNKNOWN, 0, 3);
  auto* items = static_cast<IUnknown**>(objects->pvData);
  // Storing a raw pointer takes no reference; the two AddRef calls below supply the ones the array
  // will release. Slot 1 stays null and must be skipped.
  items[0] = object.Unknown();
  items[2] = object.Unknown();
  object.AddRef();
  object.AddRef();
  EXPECT_EQ(SafeArrayDestroy(objects), S_OK);
  EXPECT_EQ(object.refs, 1u);

  SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  auto* values = static_cast<VARIANT*>(variants->pvData);
  values[0].vt = VT_BSTR;
  values[0].bstrVal = SysAllocString(u"inside");
  values[1].vt = VT_DISPATCH;
  values[1].pdispVal = &object;
  object.AddRef();
  // Destruction has to recurse here: the outer array clears the VARIANT, which destroys the inner
  // array, which frees its string.
  values[2].vt = VT_ARRAY | VT_BSTR;
  values[2].parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  static_cast<BSTR*>(values[2].parray->pvData)[0] = SysAllocString(u"nested");
  EXPECT_EQ(SafeArrayDestroy(variants), S_OK);
  EXPECT_EQ(object.refs, 1u);
}

TEST(SafeArrayCopy, IsDeepAndKeepsShapeAndType) {
  CountingUnknown object;
  SAFEARRAY* source = SafeArrayCreateVector(VT_VARIANT, -2, 3);
  auto* values = static_cast<VARIANT*>(source->pvData);
  // The embedded null exposes a copy that stops at a terminator: it would keep one character
  // instead of three.
  const char16_t raw[] = {u'x', u'\0', u'y'};
  values[0].vt = VT_BSTR;
  values[0].bstrVal = SysAllocStringLen(raw, 3);
  values[1].vt = VT_UNKNOWN;
  values[1].punkVal = object.Unknown();
  object.AddRef();
  values[2].vt = VT_R8;
  values[2].dblVal = 6.25;
  // Copying must work on a locked source while the copy's own lock count starts at zero.
  ASSERT_EQ(SafeArrayLock(source), S_OK);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(source, &copy), S_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->cLocks, 0u) << "a copy is not locked";
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(copy, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  LONG lower = 0, upper = 0;
  SafeArrayGetLBound(copy, 1, &lower);
  SafeArrayGetUBound(copy, 1, &upper);
  EXPECT_EQ(lower, -2);
  EXPECT_EQ(upper, 0);
  auto* copied = static_cast<VARIANT*>(copy->pvData);
  EXPECT_NE(copied[0].bstrVal, values[0].bstrVal);
  EXPECT_EQ(kp::BstrView(copied[0].bstrVal), std::u16string_view(raw, 3));
  EXPECT_EQ(copied[1].punkVal, object.Unknown());
  // One reference each for the test, the source and the copy.
  EXPECT_EQ(object.refs, 3u);
  EXPECT_EQ(copied[2].dblVal, 6.25);

  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(object.refs, 2u);
  // Without this unlock the destroy below would return DISP_E_ARRAYISLOCKED and keep its
  // reference.
  SafeArrayUnlock(source);
  EXPECT_EQ(SafeArrayDestroy(source), S_OK);
  EXPECT_EQ(object.refs, 1u);
}

TEST(SafeArrayCopy, PlainDataStringsAndNullSource) {
  SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, 4);
  auto* n = static_cast<LONG*>(numbers->pvData);
  for (LONG i = 0; i < 4; ++i) n[i] = i * 11;
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(numbers, &copy), S_OK);
  EXPECT_NE(copy->pvData, numbers->pvData);
  EXPECT_EQ(std::memcmp(copy->pvData, numbers->pvData, 4 * sizeof(LONG)), 0);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(numbers);

  SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 2);
  // Three bytes are one and a half UTF-16 units, so a copy measured in whole characters would keep
  // only two.
  static_cast<BSTR*>(strings->pvData)[1] = SysAllocStringByteLen("odd", 3);
  ASSERT_EQ(SafeArrayCopy(strings, &copy), S_OK);
  BSTR* copiedStrings = static_cast<BSTR*>(copy->pvData);
  EXPECT_EQ(copiedStrings[0], nullptr);
  EXPECT_EQ(SysStringByteLen(copiedStrings[1]), 3u) << "odd byte lengths survive";
  SafeArrayDestroy(copy);
  SafeArrayDestroy(strings);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_R8, 1, 0);
  ASSERT_EQ(SafeArrayCopy(empty, &copy), S_OK);
  LONG upper = 0;
  SafeArrayGetUBound(copy, 1, &upper);
  EXPECT_EQ(upper, 0);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(empty);

  // A non-null marker, never dereferenced, proves that copying a null source writes null to the
  // output.
  copy = reinterpret_cast<SAFEARRAY*>(uintptr_t{1});
  EXPECT_EQ(SafeArrayCopy(nullptr, &copy), S_OK);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(SafeArrayCopy(nullptr, nullptr), E_INVALIDARG);
}

}  // namespace
