// Automation helpers: strings (BSTR), variants, one-dimensional safe arrays
// and GUID text. These are free functions with C linkage, callable from any
// thread; each object they return belongs to the caller, who frees it with the
// matching function of this header.
//
// A BSTR is a malloc block holding a 32-bit byte count, then the UTF-16 text
// 8 bytes into the block, then a NUL character. The pointer handed out points
// at the text, so the count sits just before it. This is the layout the .NET
// runtime uses on Unix, so a .NET host may free what the control returns.
#pragma once

#include "Types.h"

extern "C" {

// Strings. A null BSTR is a valid empty string everywhere.
KP_API BSTR SysAllocString(const OLECHAR* psz);
KP_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);  // strIn may be null: zero-filled
KP_API BSTR SysAllocStringByteLen(const char* psz, UINT len);
KP_API void SysFreeString(BSTR bstrString);
KP_API UINT SysStringLen(BSTR pbstr);     // characters, without the NUL
KP_API UINT SysStringByteLen(BSTR bstr);  // bytes, without the NUL
KP_API BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz);

// Variants.
KP_API void VariantInit(VARIANTARG* pvarg);
KP_API HRESULT VariantClear(VARIANTARG* pvarg);
KP_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Converts pvarSrc into pvargDest (which may be the same variant) as type vt.
// Supports the scalar types, BSTR, BOOL, UNKNOWN/DISPATCH and VT_BYREF sources.
// Answers DISP_E_TYPEMISMATCH for an impossible conversion and DISP_E_OVERFLOW
// when the value does not fit the target type.
KP_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                 VARTYPE vt);

// Safe arrays of one dimension.
KP_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
KP_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
KP_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
KP_API HRESULT SafeArrayLock(SAFEARRAY* psa);
KP_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
KP_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
KP_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
KP_API UINT SafeArrayGetDim(SAFEARRAY* psa);
KP_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
KP_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
KP_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
KP_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
KP_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);

// GUID text in braces: "{01234567-89AB-CDEF-0123-456789ABCDEF}", 38 characters.
// StringFromGUID2 answers the number of characters written including the NUL,
// or 0 when cchMax is too small.
KP_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// Accepts the braced form only; answers E_INVALIDARG for anything else.
KP_API HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
KP_API HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);

}  // extern "C"
