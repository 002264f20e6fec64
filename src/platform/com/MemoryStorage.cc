// The storage kept in memory (Persist.h), and ReleaseStgMedium.
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "platform/com/CaughtException.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/OleControl.h"
#include "platform/com/Persist.h"

namespace kp {
namespace {

// Keeps a flat set of named byte streams in memory behind IStorage, and separately frees what a
// storage medium holds. The map owns one stream for each name, and callers get clones of it, which
// share its bytes but move their own positions. Data written through one clone is thus there for
// the next open of the same name. Sub-storages, copying and enumeration are refused. Calls that
// build a name or allocate turn C++ exceptions into an HRESULT at the edge. Nothing here locks the
// map, so callers must not use one storage from several threads at once.
constexpr size_t kMaxNameLength = 31;

class MemoryStorage final : public ComObject<MemoryStorage, IStorage> {
 public:
  static std::span<const InterfaceEntry> InterfaceTable() {
    static constexpr InterfaceEntry table[] = {
        InterfaceEntryFor<MemoryStorage, IStorage>(IID_IStorage),
    };
    return table;
  }

  // Creates a stream, or with STGM_CREATE empties the one of that name. The existing stream is cut
  // to size 0 in place and not replaced, so clones handed out earlier see the emptied bytes too.
  HRESULT STDMETHODCALLTYPE CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD, DWORD,
                                         IStream** ppstm) override try {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    std::u16string name;
    if (const HRESULT hr = Name(pwcsName, name); FAILED(hr)) return hr;
    auto found = streams_.find(name);
    if (found != streams_.end()) {
      if ((grfMode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
      ULARGE_INTEGER empty{};
      if (const HRESULT hr = found->second->SetSize(empty); FAILED(hr)) return hr;
    } else {
      ComPtr<IStream> made;
      // Attach takes over the reference the new stream comes with; assigning the raw pointer would
      // add a second one and leak the stream.
      made.Attach(SHCreateMemStream(nullptr, 0));
      if (!made) return E_OUTOFMEMORY;
      found = streams_.emplace(std::move(name), std::move(made)).first;
    }
    return found->second->Clone(ppstm);  // its own position, at the start
  } catch (...) {
    return HResultFromCaughtException();
  }

  // The map's own stream is never read, written or moved here, so its position stays at 0 and each
  // clone starts there, however far earlier clones have read.
  HRESULT STDMETHODCALLTYPE OpenStream(const OLECHAR* pwcsName, void*, DWORD, DWORD,
                                       IStream** ppstm) override try {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    std::u16string name;
    if (const HRESULT hr = Name(pwcsName, name); FAILED(hr)) return hr;
    const auto found = streams_.find(name);
    if (found == streams_.end()) return STG_E_FILENOTFOUND;
    return found->second->Clone(ppstm);
  } catch (...) {
    return HResultFromCaughtException();
  }

  HRESULT STDMETHODCALLTYPE CreateStorage(const OLECHAR*, DWORD, DWORD, DWORD,
                                          IStorage** ppstg) override {
    // The out pointer is cleared even though the call is refused, so a caller that releases it
    // afterwards finds null.
    if (ppstg != nullptr) *ppstg = nullptr;
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE OpenStorage(const OLECHAR*, IStorage*, DWORD, SNB, DWORD,
                                        IStorage** ppstg) override {
    if (ppstg != nullptr) *ppstg = nullptr;
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(DWORD, const IID*, SNB, IStorage*) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*,
                                          DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  // Writes land at once: there is nothing to commit or revert to.
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** ppenum) override {
    if (ppenum != nullptr) *ppenum = nullptr;
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE DestroyElement(const OLECHAR* pwcsName) override try {
    std::u16string name;
    if (const HRESULT hr = Name(pwcsName, name); FAILED(hr)) return hr;
    // Erasing drops the map's reference only; clones already handed out are objects with counts of
    // their own.
    return streams_.erase(name) == 1 ? S_OK : STG_E_FILENOTFOUND;
  } catch (...) {
    return HResultFromCaughtException();
  }
  HRESULT STDMETHODCALLTYPE RenameElement(const OLECHAR* pwcsOldName,
                                          const OLECHAR* pwcsNewName) override try {
    std::u16string from;
    std::u16string to;
    if (const HRESULT hr = Name(pwcsOldName, from); FAILED(hr)) return hr;
    if (const HRESULT hr = Name(pwcsNewName, to); FAILED(hr)) return hr;
    const auto found = streams_.find(from);
    if (found == streams_.end()) return STG_E_FILENOTFOUND;
    // Both checks come before the map is touched, so a refused rename changes nothing. Renaming a
    // stream to its present name also ends here, as the name is taken.
    if (streams_.count(to) != 0) return STG_E_FILEALREADYEXISTS;
    ComPtr<IStream> stream = std::move(found->second);
    streams_.erase(found);
    streams_.emplace(std::move(to), std::move(stream));
    return S_OK;
  } catch (...) {
    return HResultFromCaughtException();
  }
  HRESULT STDMETHODCALLTYPE SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*,
                                            const FILETIME*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetClass(REFCLSID clsid) override {
    clsid_ = clsid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetStateBits(DWORD bits, DWORD mask) override {
    // Only bits set in mask change. With 1100 stored, bits 0011 and mask 0110, the kept part is
    // 1000 and the new part 0010, giving 1010.
    stateBits_ = (stateBits_ & ~mask) | (bits & mask);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    // Zeroing leaves the name pointer null, so the caller has no string to free, whatever the
    // ignored flag asks.
    std::memset(pstatstg, 0, sizeof *pstatstg);
    pstatstg->type = STGTY_STORAGE;
    pstatstg->grfMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    pstatstg->clsid = clsid_;
    pstatstg->grfStateBits = stateBits_;
    return S_OK;
  }

 private:
  // Checks and copies a name of 1 to 31 UTF-16 units. The copy may throw, so callers need their
  // try blocks.
  static HRESULT Name(const OLECHAR* text, std::u16string& name) {
    if (text == nullptr) return STG_E_INVALIDPOINTER;
    name = text;
    if (name.empty() || name.size() > kMaxNameLength) return STG_E_INVALIDNAME;
    return S_OK;
  }

  std::map<std::u16string, ComPtr<IStream>> streams_;
  CLSID clsid_ = GUID_NULL;
  DWORD stateBits_ = 0;
};

}  // namespace
}  // namespace kp

KP_API HRESULT KpCreateMemoryStorage(IStorage** ppstg) try {
  if (ppstg == nullptr) return E_POINTER;
  *ppstg = new kp::MemoryStorage();
  return S_OK;
} catch (...) {
  return kp::HResultFromCaughtException();
}

KP_API void ReleaseStgMedium(STGMEDIUM* pmedium) {
  if (pmedium == nullptr) return;
  // A medium with a release object is freed through that alone; the handle or pointer inside is
  // then left to it.
  if (pmedium->pUnkForRelease != nullptr) {
    pmedium->pUnkForRelease->Release();
  } else {
    switch (pmedium->tymed) {
      case TYMED_HGLOBAL:
        if (pmedium->hGlobal != nullptr) GlobalFree(pmedium->hGlobal);
        break;
      case TYMED_ISTREAM:
        if (pmedium->pstm != nullptr) pmedium->pstm->Release();
        break;
      case TYMED_ISTORAGE:
        if (pmedium->pstg != nullptr) pmedium->pstg->Release();
        break;
      case TYMED_GDI:
        if (pmedium->hBitmap != nullptr) DeleteObject(pmedium->hBitmap);
        break;
      default: break;  // a file name stays its owner's
    }
  }
  // With tymed and pointers zeroed, a second call on the same structure frees nothing again.
  std::memset(pmedium, 0, sizeof *pmedium);
}
