// Activation: making an object of a registered class, the way a host finds
// the control. A ProgID leads to a CLSID (HKCR\<ProgID>\CurVer followed, then
// HKCR\<ProgID>\CLSID); the CLSID leads to its in-process server
// (HKCR\CLSID\{clsid}\InprocServer32, default value = the module's absolute
// path); the module is loaded once per path (dlopen, RTLD_NOW | RTLD_LOCAL)
// and kept until CoFreeUnusedLibraries finds it idle; its DllGetClassObject
// hands out the class factory. Every call may come from any thread; no lock is
// held while a module's code runs, so a module may activate other classes.
//
// Every out pointer is cleared first and stays null on failure. The module
// path is used as written, never searched for: a relative path, a file that
// is no regular file, or one that does not load answers CO_E_DLLNOTFOUND
// (the loader's message is kept for KpLastActivationError); a module without
// DllGetClassObject CO_E_ERRORINDLL; a class without a class key or an
// InprocServer32 path REGDB_E_CLASSNOTREG; a context without
// CLSCTX_INPROC_SERVER REGDB_E_CLASSNOTREG as well; a registry that cannot
// be read HRESULT_FROM_WIN32 of its failure (ERROR_BADDB for one).
#pragma once

#include <cstddef>
#include <string>

#include "Interfaces.h"
#include "Types.h"

inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9u);

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER =
    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

extern "C" {

// The task allocator: memory that crosses the component boundary and is
// freed by whoever receives it (a ProgID from ProgIDFromCLSID, for one).
KP_API void* CoTaskMemAlloc(size_t cb);
KP_API void* CoTaskMemRealloc(void* pv, size_t cb);
KP_API void CoTaskMemFree(void* pv);

// CO_E_CLASSSTRING for a ProgID that is not registered or whose CLSID is no
// GUID; HRESULT_FROM_WIN32 of the registry's failure when it cannot be read
// (ERROR_BADDB for a file that is no registry, its reason in
// KpLastRegistryError); E_INVALIDARG for a null argument. CurVer is followed up to 8 levels
// and never in a loop; the CLSID of the last ProgID on that way that has one
// is the answer.
KP_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
// The class's ProgID, allocated with CoTaskMemAlloc; REGDB_E_CLASSNOTREG when
// the class has none.
KP_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);

KP_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid,
                                void** ppv);
// The outer unknown goes to the class factory, which decides on aggregation
// (CLASS_E_NOAGGREGATION from a class that refuses it).
KP_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext,
                                REFIID riid, void** ppv);
// Asks each loaded module's DllCanUnloadNow and unloads those that answer
// S_OK (a module without DllCanUnloadNow stays). Answers S_OK.
KP_API HRESULT CoFreeUnusedLibraries();

}  // extern "C"

// The loader's message for this thread's last CO_E_DLLNOTFOUND or
// CO_E_ERRORINDLL; empty when there was none.
KP_API std::string KpLastActivationError();
