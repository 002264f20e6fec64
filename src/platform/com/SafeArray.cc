// One-dimensional safe arrays. Each array is one malloc block:
//
//   [16-byte prefix, the element VARTYPE in its last 4 bytes][SAFEARRAY][data]
//
// The element type sits in the 4 bytes just before the header, with
// FADF_HAVEVARTYPE set, which is where hosts that understand safe arrays look
// for it. The prefix is 16 bytes rather than 4 so that the header and the data
// after it keep malloc's 16-byte alignment.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/Automation.h"
#include "platform/com/Interfaces.h"
#include "platform/com/ValueSize.h"

namespace {

constexpr size_t kPrefixBytes = 16;
constexpr size_t kDataOffset = kPrefixBytes + sizeof(SAFEARRAY);
static_assert(kDataOffset % alignof(VARIANT) == 0);

USHORT FeaturesFor(VARTYPE vt) {
  USHORT features = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) features |= FADF_BSTR;
  if (vt == VT_UNKNOWN) features |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) features |= FADF_DISPATCH;
  if (vt == VT_VARIANT) features |= FADF_VARIANT;
  return features;
}

char* BlockOf(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kPrefixBytes; }

// The element type: from the stored VARTYPE when the array carries one, else
// from the feature flags (the only clue an array made elsewhere may give).
bool VartypeOf(const SAFEARRAY* psa, VARTYPE* vt) {
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    uint32_t stored;
    std::memcpy(&stored, reinterpret_cast<const char*>(psa) - 4, sizeof(stored));
    *vt = static_cast<VARTYPE>(stored);
    return true;
  }
  if (psa->fFeatures & FADF_BSTR)
    *vt = VT_BSTR;
  else if (psa->fFeatures & FADF_UNKNOWN)
    *vt = VT_UNKNOWN;
  else if (psa->fFeatures & FADF_DISPATCH)
    *vt = VT_DISPATCH;
  else if (psa->fFeatures & FADF_VARIANT)
    *vt = VT_VARIANT;
  else
    return false;
  return true;
}

SAFEARRAY* Create(VARTYPE vt, LONG lbound, ULONG count) {
  const ULONG elementSize = static_cast<ULONG>(kp::detail::ValueSize(vt));
  if (elementSize == 0) return nullptr;
  // The upper bound, lbound + count - 1, must be a LONG too.
  if (static_cast<int64_t>(lbound) + count - 1 > std::numeric_limits<LONG>::max()) {
    return nullptr;
  }
  // The data size is bounded by 32 bits, the width every size field of the
  // header has, so a hostile count answers null instead of a huge allocation.
  const uint64_t dataBytes = static_cast<uint64_t>(elementSize) * count;
  if (dataBytes > std::numeric_limits<uint32_t>::max()) return nullptr;
  // calloc zero-fills, which is what makes the BSTR, interface and VARIANT
  // elements valid (null, VT_EMPTY) from the start.
  auto* block = static_cast<char*>(std::calloc(1, kDataOffset + dataBytes));
  if (block == nullptr) return nullptr;
  const uint32_t stored = vt;
  std::memcpy(block + kPrefixBytes - 4, &stored, sizeof(stored));
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefixBytes);
  psa->cDims = 1;
  psa->fFeatures = FeaturesFor(vt);
  psa->cbElements = elementSize;
  psa->cLocks = 0;
  psa->pvData = block + kDataOffset;
  psa->rgsabound[0].cElements = count;
  psa->rgsabound[0].lLbound = lbound;
  return psa;
}

void ReleaseElements(SAFEARRAY* psa, VARTYPE vt) {
  const ULONG count = psa->rgsabound[0].cElements;
  switch (vt) {
    case VT_BSTR: {
      auto* items = static_cast<BSTR*>(psa->pvData);
      for (ULONG i = 0; i < count; ++i) SysFreeString(items[i]);
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* items = static_cast<IUnknown**>(psa->pvData);
      for (ULONG i = 0; i < count; ++i) {
        if (items[i] != nullptr) items[i]->Release();
      }
      break;
    }
    case VT_VARIANT: {
      auto* items = static_cast<VARIANT*>(psa->pvData);
      // A failing element (a locked nested array) cannot be helped here: the
      // outer array is going away either way.
      for (ULONG i = 0; i < count; ++i) VariantClear(&items[i]);
      break;
    }
    default: break;
  }
}

std::atomic_ref<ULONG> LockCount(SAFEARRAY* psa) { return std::atomic_ref<ULONG>(psa->cLocks); }

}  // namespace

extern "C" {

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  return Create(vt, lLbound, cElements);
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  if (cDims != 1 || rgsabound == nullptr) return nullptr;
  return Create(vt, rgsabound[0].lLbound, rgsabound[0].cElements);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  if (LockCount(psa).load() > 0) return DISP_E_ARRAYISLOCKED;
  VARTYPE vt;
  if (VartypeOf(psa, &vt)) ReleaseElements(psa, vt);
  std::free(BlockOf(psa));
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  auto locks = LockCount(psa);
  ULONG current = locks.load();
  do {
    if (current == std::numeric_limits<ULONG>::max()) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(current, current + 1));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  auto locks = LockCount(psa);
  ULONG current = locks.load();
  do {
    if (current == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(current, current - 1));
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
  const HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
  if (nDim != 1 || psa->cDims != 1) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
  if (nDim != 1 || psa->cDims != 1) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& bound = psa->rgsabound[0];
  // Computed wide: an empty array whose lower bound is LONG's minimum has an
  // upper bound one below it, which wraps (as the two's-complement value).
  *plUbound = static_cast<LONG>(static_cast<int64_t>(bound.lLbound) + bound.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
  return VartypeOf(psa, pvt) ? S_OK : E_INVALIDARG;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  *ppsaOut = nullptr;
  // Copying no array gives no array, so that a variant holding a null array
  // copies like any other.
  if (psa == nullptr) return S_OK;
  VARTYPE vt;
  if (psa->cDims != 1 || !VartypeOf(psa, &vt)) return E_INVALIDARG;
  SAFEARRAY* copy = Create(vt, psa->rgsabound[0].lLbound, psa->rgsabound[0].cElements);
  if (copy == nullptr) return E_OUTOFMEMORY;
  const ULONG count = psa->rgsabound[0].cElements;
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_BSTR: {
      const auto* from = static_cast<const BSTR*>(psa->pvData);
      auto* to = static_cast<BSTR*>(copy->pvData);
      for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) {
        if (from[i] == nullptr) continue;
        // By bytes, so that odd lengths and embedded NULs survive the copy.
        to[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(from[i]),
                                      SysStringByteLen(from[i]));
        if (to[i] == nullptr) hr = E_OUTOFMEMORY;
      }
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* const* from = static_cast<IUnknown* const*>(psa->pvData);
      auto** to = static_cast<IUnknown**>(copy->pvData);
      for (ULONG i = 0; i < count; ++i) {
        to[i] = from[i];
        if (to[i] != nullptr) to[i]->AddRef();
      }
      break;
    }
    case VT_VARIANT: {
      const auto* from = static_cast<const VARIANT*>(psa->pvData);
      auto* to = static_cast<VARIANT*>(copy->pvData);
      for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) hr = VariantCopy(&to[i], &from[i]);
      break;
    }
    default:
      if (count > 0) {
        std::memcpy(copy->pvData, psa->pvData, static_cast<size_t>(count) * copy->cbElements);
      }
      break;
  }
  if (FAILED(hr)) {
    // The elements not reached are still zero, so destroying the partial
    // copy frees exactly what was made.
    SafeArrayDestroy(copy);
    return hr;
  }
  *ppsaOut = copy;
  return S_OK;
}

}  // extern "C"
