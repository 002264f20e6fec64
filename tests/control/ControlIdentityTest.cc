// The control as a container sees it: the interfaces it answers for, in
// the order of its table, and no others; its misc status and error-info
// support; the connection points; quick activation; the saved state, which
// is the extent alone, through a stream and through a storage; the view
// and the data object, which hand out the current picture.
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "control/ModuleState.h"
#include "control/VideoCaptureControl.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/OleControl.h"
#include "platform/com/Persist.h"
#include "platform/win/Surface.h"
#include "support/ControlHarness.h"
#include "support/RecordingSink.h"

namespace kestrova {
namespace {

using test::ControlHarness;

// Gives the caller an owning pointer, so a test using it has no Release to write. A failed query
// is recorded with EXPECT because the ASSERT macros return without a value and so can't stand in a
// function that returns one; the test goes on with whatever the query left in the pointer.
template <class T>
kp::ComPtr<T> Query(VideoCaptureControl* object, const IID& iid) {
  kp::ComPtr<T> found;
  EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<void**>(found.GetAddressOf())), S_OK);
  return found;
}

// Checks the table twice over: first its contents and order against a list written out here, then
// a live control's answer for every entry in it.
TEST(ControlIdentity, AnswersItsTwentyOneInterfacesInOrderAndNoOthers) {
  const IID* expected[] = {
      &IID_IVideoCapture,
      &IID_IDispatch,
      &IID_IViewObjectEx,
      &IID_IViewObject2,
      &IID_IViewObject,
      &IID_IOleInPlaceObjectWindowless,
      &IID_IOleInPlaceObject,
      &IID_IOleWindow,
      &IID_IOleInPlaceActiveObject,
      &IID_IOleControl,
      &IID_IOleObject,
      &IID_IPersistStreamInit,
      &IID_IPersist,
      &IID_ISupportErrorInfo,
      &IID_IConnectionPointContainer,
      &IID_ISpecifyPropertyPages,
      &IID_IQuickActivate,
      &IID_IPersistStorage,
      &IID_IDataObject,
      &IID_IProvideClassInfo,
      &IID_IProvideClassInfo2,
  };
  const std::span<const kp::InterfaceEntry> table = VideoCaptureControl::InterfaceTable();
  // Fatal on a mismatch, since the loop below indexes the table by the length of the expected
  // list.
  ASSERT_EQ(table.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(kp::FormatGuid(*expected[i]));
    EXPECT_EQ(*table[i].iid, *expected[i]) << "entry " << i;
  }

  ControlHarness h;
  // COM identity rests on IUnknown: however it is reached, the pointer for one object must be the
  // same. This one is kept, with its reference, as the value that the loop compares against.
  IUnknown* identity = nullptr;
  ASSERT_EQ(h.control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  for (const kp::InterfaceEntry& entry : table) {
    SCOPED_TRACE(kp::FormatGuid(*entry.iid));
    IUnknown* answered = nullptr;
    ASSERT_EQ(h.control->QueryInterface(*entry.iid, reinterpret_cast<void**>(&answered)), S_OK);
    // Every interface leads back to the one identity.
    IUnknown* back = nullptr;
    // Asks through the interface just answered, not through the control, so a table entry that
    // pointed at some other object would show up as a different identity. Both raw pointers carry
    // a reference and are released at the end of the round.
    ASSERT_EQ(answered->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, identity);
    back->Release();
    answered->Release();
  }
  identity->Release();

  for (const IID* refused : {&IID_IPersistPropertyBag, &IID_IObjectSafety, &IID_IStream}) {
    // Starts as a non-null value, so the null check below proves that the refusal cleared the out
    // pointer, as COM requires of a failed QueryInterface.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(h.control->QueryInterface(*refused, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
  }
}

TEST(ControlIdentity, MiscStatusErrorInfoAndPropertyPages) {
  ControlHarness h;
  auto object = Query<IOleObject>(h.control, IID_IOleObject);
  DWORD status = 0;
  EXPECT_EQ(object->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
  EXPECT_EQ(status, 0x00020191u);
  // The same value in decimal: 0x20000 is 131072 and 0x191 is 401, together 131473.
  EXPECT_EQ(status, 131473u);

  auto errors = Query<ISupportErrorInfo>(h.control, IID_ISupportErrorInfo);
  // Of these five, the IVideoCapture interface alone has rich error info. S_FALSE is a success
  // code too, so the answers are compared exactly; a SUCCEEDED test couldn't tell the two apart.
  struct Case {
    const IID* iid;
    HRESULT answer;
  } cases[] = {
      {&IID_IVideoCapture, S_OK}, {&IID_IDispatch, S_FALSE},
      {&IID_IOleObject, S_FALSE}, {&DIID__IVideoCaptureEvents, S_FALSE},
      {&IID_IUnknown, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kp::FormatGuid(*c.iid));
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(*c.iid), c.answer);
  }

  auto pages = Query<ISpecifyPropertyPages>(h.control, IID_ISpecifyPropertyPages);
  // Filled with a count of 7 and a bogus pointer, so that the zero and the null below must have
  // been written by the control. A caller that trusted a stale count would walk an array that
  // isn't there.
  CAUUID list{7, reinterpret_cast<GUID*>(1)};
  EXPECT_EQ(pages->GetPages(&list), S_OK);
  EXPECT_EQ(list.cElems, 0u);
  EXPECT_EQ(list.pElems, nullptr);

  auto control = Query<IOleControl>(h.control, IID_IOleControl);
  // The handle and the count start non-zero for the same reason: a control without accelerators
  // has to say so by clearing both.
  CONTROLINFO info{sizeof info, reinterpret_cast<void*>(1), 5, 9};
  EXPECT_EQ(control->GetControlInfo(&info), S_OK);
  EXPECT_EQ(info.hAccel, nullptr);
  EXPECT_EQ(info.cAccel, 0);
  // A cb of 2 is smaller than the structure, so the control must refuse it before writing to
  // fields the caller may not have.
  CONTROLINFO short_{2, nullptr, 0, 0};
  EXPECT_EQ(control->GetControlInfo(&short_), E_INVALIDARG);
}

// A property-notify sink that counts what it is told.
class NotifySink final : public IPropertyNotifySink {
 public:
  // Answers for IUnknown and IPropertyNotifySink and nothing else. The connection point test
  // relies on this: the sink has no event interface to offer, so the events point has to turn it
  // down.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == IID_IPropertyNotifySink) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Doesn't delete at zero, because the tests keep these sinks on the stack. The count is there to
  // be read: it shows how many references the control has taken and given back.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE OnChanged(DISPID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnRequestEdit(DISPID) override { return S_OK; }
  // The 1 stands for the test's own hold, so one advise makes it 2 and a matching unadvise brings
  // it back to 1.
  ULONG refs = 1;
};

TEST(ControlIdentity, TheObjectHoldsItsAdviseSinksAndLeavesTypeAndVerbsToTheRegistry) {
  // Declared before the harness and so destroyed after it. One advise is still open when the test
  // ends, and the control's release of it must reach a live object.
  NotifySink adviser;  // any object serves: the control tells it nothing
  ControlHarness h;
  auto object = Query<IOleObject>(h.control, IID_IOleObject);
  // OLE_S_USEREG sends the caller to the registry for the answer. It is a success code, so callers
  // may look at the out pointer; it starts as a bogus value to show that the control nulls it.
  OLECHAR* type = reinterpret_cast<OLECHAR*>(1);
  EXPECT_EQ(object->GetUserType(1, &type), OLE_S_USEREG);
  EXPECT_EQ(type, nullptr);
  IEnumOLEVERB* verbs = reinterpret_cast<IEnumOLEVERB*>(1);
  EXPECT_EQ(object->EnumVerbs(&verbs), OLE_S_USEREG);
  EXPECT_EQ(verbs, nullptr);

  // Goes through IUnknown first, then relabels the pointer. This holds as long as the control uses
  // just the three IUnknown methods, which sit in the same places in both interfaces; a real
  // advise notification would land in an unrelated method.
  auto* sink = reinterpret_cast<IAdviseSink*>(static_cast<IUnknown*>(&adviser));
  DWORD first = 0;
  DWORD second = 0;
  ASSERT_EQ(object->Advise(sink, &first), S_OK);
  ASSERT_EQ(object->Advise(sink, &second), S_OK);
  EXPECT_NE(first, second);
  // One reference of the test's own and one for each of the two advises: the same sink advised
  // twice counts as two connections with separate cookies.
  EXPECT_EQ(adviser.refs, 3u);
  EXPECT_EQ(object->Unadvise(first), S_OK);
  // A cookie is spent once used, and 0 is no connection at all. Neither failure may release the
  // sink again, which the count of 2 below confirms: three less the one successful unadvise.
  EXPECT_EQ(object->Unadvise(first), OLE_E_NOCONNECTION);
  EXPECT_EQ(object->Unadvise(0), OLE_E_NOCONNECTION);
  EXPECT_EQ(adviser.refs, 2u);
  EXPECT_EQ(object->Advise(nullptr, &first), E_INVALIDARG);
  // The one still held goes with the control.
}

TEST(ControlIdentity, OffersTheEventsAndThePropertyNotifyConnectionPoints) {
  ControlHarness h;
  auto container = Query<IConnectionPointContainer>(h.control, IID_IConnectionPointContainer);
  kp::ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.GetAddressOf()), S_OK);
  IConnectionPoint* found[3] = {};
  ULONG fetched = 0;
  // Asks for three where two exist: S_FALSE with a fetched count of 2 proves there is no third
  // point. The order is checked as well, events first.
  EXPECT_EQ(points->Next(3, found, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  IID first{};
  IID second{};
  found[0]->GetConnectionInterface(&first);
  found[1]->GetConnectionInterface(&second);
  EXPECT_EQ(first, DIID__IVideoCaptureEvents);
  EXPECT_EQ(second, IID_IPropertyNotifySink);
  // Next hands out counted references, so the caller gives back the two it received; the third
  // slot stayed null.
  found[0]->Release();
  found[1]->Release();

  kp::ComPtr<IConnectionPoint> notify;
  ASSERT_EQ(container->FindConnectionPoint(IID_IPropertyNotifySink, notify.GetAddressOf()), S_OK);
  NotifySink sink;
  DWORD cookie = 0;
  ASSERT_EQ(notify->Advise(&sink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(sink.refs, 2u);
  // A sink of the wrong kind is refused at either point.
  kp::ComPtr<IConnectionPoint> events;
  ASSERT_EQ(container->FindConnectionPoint(DIID__IVideoCaptureEvents, events.GetAddressOf()), S_OK);
  DWORD none = 0;
  EXPECT_EQ(events->Advise(&sink, &none), CONNECT_E_CANNOTCONNECT);
  // This sink is declared after the harness and so dies before it. The connection therefore has to
  // be closed here, or the control would be left holding a pointer to a dead stack object.
  EXPECT_EQ(notify->Unadvise(cookie), S_OK);
  EXPECT_EQ(sink.refs, 1u);
  EXPECT_EQ(notify->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

TEST(ControlIdentity, QuickActivationSitesAndConnectsInOneCall) {
  // The sink outlives the control, which holds it to the end.
  NotifySink notify;
  ControlHarness::Options options;
  // Keeps the harness from connecting a sink itself, so the events seen below come through the
  // connection that QuickActivate makes.
  options.connectSink = false;
  ControlHarness h(options);
  auto quick = Query<IQuickActivate>(h.control, IID_IQuickActivate);
  // Created on the heap with a reference that belongs to the test. It is given back at the very
  // end, after the recorded events have been read.
  auto* events = test::RecordingSink::Create();
  QACONTAINER container{};
  // Both structures carry their own size, which the callee checks before it uses them; the
  // undersized case at the end of the test shows the refusal.
  container.cbSize = sizeof container;
  container.pUnkEventSink = events;
  container.pPropertyNotifySink = &notify;
  QACONTROL control{};
  control.cbSize = sizeof control;
  ASSERT_EQ(quick->QuickActivate(&container, &control), S_OK);
  EXPECT_EQ(control.dwMiscStatus, 0x00020191u);
  EXPECT_EQ(control.dwViewStatus, VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND);
  // Non-zero cookies for both sinks show that the one call made both connections, and would let a
  // container close them later.
  EXPECT_NE(control.dwEventCookie, 0u);
  EXPECT_NE(control.dwPropNotifyCookie, 0u);

  // The event sink hears the control.
  h.control->put_CaptureDriverIndex(0);
  VARIANT_BOOL ok = VARIANT_FALSE;
  h.control->StartPreview(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  h.Pump();
  h.control->StopPreview();
  EXPECT_FALSE(events->events.empty());

  SIZEL extent{1000, 2000};
  EXPECT_EQ(quick->SetContentExtent(&extent), S_OK);
  SIZEL back{};
  EXPECT_EQ(quick->GetContentExtent(&back), S_OK);
  EXPECT_EQ(back.cx, 1000);
  EXPECT_EQ(back.cy, 2000);

  // The container here is the valid one from before, so the refusal can come just from the 4-byte
  // size of the result structure.
  QACONTROL tooSmall{};
  tooSmall.cbSize = 4;
  EXPECT_EQ(quick->QuickActivate(&container, &tooSmall), E_INVALIDARG);
  events->Release();
}

// The bytes a stream holds, from its start.
std::vector<uint8_t> StreamBytes(IStream* stream) {
  // A save leaves the stream positioned after what it wrote, so reading without this seek would
  // find nothing.
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  // Room for far more than the 12 bytes of a saved state, so extra bytes written by mistake would
  // show in the result. The vector is then cut down to the count actually read.
  std::vector<uint8_t> bytes(64);
  ULONG read = 0;
  stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
  bytes.resize(read);
  return bytes;
}

// SHCreateMemStream copies the bytes and returns a stream that already has one reference; Attach
// takes that over without adding another, which would leak. An empty vector gives an empty stream,
// ready to be saved into.
kp::ComPtr<IStream> StreamOf(const std::vector<uint8_t>& bytes) {
  kp::ComPtr<IStream> stream;
  stream.Attach(SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size())));
  return stream;
}

TEST(ControlIdentity, EveryExtentItTakesSavesAndLoadsBack) {
  struct Case {
    LONG cx, cy;
    HRESULT set;
  };
  // Zero and the largest signed 32-bit value are both accepted, while one negative side is enough
  // for a refusal, even if the other side is valid as in -1 by 10.
  const Case cases[] = {
      {0, 0, S_OK},
      {1, 1, S_OK},
      {0x7FFFFFFF, 0x7FFFFFFF, S_OK},
      {0, 0x7FFFFFFF, S_OK},
      {-5, -7, E_INVALIDARG},
      {-1, 10, E_INVALIDARG},
      {10, INT32_MIN, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cx << " x " << c.cy);
    ControlHarness h;
    auto object = Query<IOleObject>(h.control, IID_IOleObject);
    SIZEL before{};
    ASSERT_EQ(object->GetExtent(DVASPECT_CONTENT, &before), S_OK);
    SIZEL extent{c.cx, c.cy};
    ASSERT_EQ(object->SetExtent(DVASPECT_CONTENT, &extent), c.set);
    SIZEL now{};
    ASSERT_EQ(object->GetExtent(DVASPECT_CONTENT, &now), S_OK);
    const SIZEL expected = c.set == S_OK ? extent : before;  // a refusal changes nothing
    EXPECT_EQ(now.cx, expected.cx);
    EXPECT_EQ(now.cy, expected.cy);

    // What it holds survives a save and a load into a new control.
    auto persist = Query<IPersistStreamInit>(h.control, IID_IPersistStreamInit);
    auto stream = StreamOf({});
    // Saves after a refused extent too: for -5 by -7 the state must hold the extent from before
    // the call, and that is what the second control has to load.
    ASSERT_EQ(persist->Save(stream.Get(), TRUE), S_OK);
    ControlHarness loaded;
    auto loader = Query<IPersistStreamInit>(loaded.control, IID_IPersistStreamInit);
    ASSERT_EQ(loader->Load(StreamOf(StreamBytes(stream.Get())).Get()), S_OK);
    SIZEL back{};
    ASSERT_EQ(Query<IOleObject>(loaded.control, IID_IOleObject)->GetExtent(DVASPECT_CONTENT, &back),
              S_OK);
    EXPECT_EQ(back.cx, expected.cx);
    EXPECT_EQ(back.cy, expected.cy);
  }
}

TEST(ControlIdentity, SavedStateIsTheExtentAloneThroughAStreamAndAStorage) {
  std::vector<uint8_t> saved;
  kp::ComPtr<IStorage> storage;
  // Lives outside the block below, so it outlasts the control that writes to it and can be loaded
  // by another one later.
  ASSERT_EQ(KpCreateMemoryStorage(storage.GetAddressOf()), S_OK);
  {
    ControlHarness h;
    auto persist = Query<IPersistStreamInit>(h.control, IID_IPersistStreamInit);
    EXPECT_EQ(persist->InitNew(), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    // Three properties moved off their defaults. None may find its way into the state: the byte
    // comparison below has no room for them, and the loaded controls must show the defaults again.
    h.control->put_Brightness(40);
    h.control->put_ZoomToFit(VARIANT_TRUE);
    h.control->put_JpegQuality(30);
    auto object = Query<IOleObject>(h.control, IID_IOleObject);
    SIZEL extent{12345, 6789};
    ASSERT_EQ(object->SetExtent(DVASPECT_CONTENT, &extent), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_OK);

    ULARGE_INTEGER size{};
    EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
    auto stream = StreamOf({});
    // TRUE asks the control to clear its dirty mark with the save, so IsDirty goes from S_OK
    // (changed) to S_FALSE (unchanged).
    ASSERT_EQ(persist->Save(stream.Get(), TRUE), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    saved = StreamBytes(stream.Get());
    // GetSizeMax may by contract overestimate, but this state has a fixed size, so the two must
    // agree exactly.
    EXPECT_EQ(saved.size(), size.QuadPart);
    // The version word, then _cx and _cy as unsigned 32-bit words.
    const std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x00, 0x39, 0x30,
                                           0x00, 0x00, 0x85, 0x1A, 0x00, 0x00};
    // Low byte first: 12345 is 0x3039, stored as 39 30 00 00, and 6789 is 0x1A85, stored as 85 1A
    // 00 00. With the version word that makes 12 bytes. A change here would make states that
    // containers have already saved unreadable.
    EXPECT_EQ(saved, expected);

    auto storagePersist = Query<IPersistStorage>(h.control, IID_IPersistStorage);
    ASSERT_EQ(storagePersist->Save(storage.Get(), FALSE), S_OK);
    EXPECT_EQ(storagePersist->SaveCompleted(nullptr), S_OK);
  }

  // A control loaded from either comes back with its extent and every
  // property at the construction default.
  for (int through = 0; through < 2; ++through) {
    SCOPED_TRACE(through == 0 ? "stream" : "storage");
    ControlHarness h;
    if (through == 0) {
      auto persist = Query<IPersistStreamInit>(h.control, IID_IPersistStreamInit);
      ASSERT_EQ(persist->Load(StreamOf(saved).Get()), S_OK);
    } else {
      auto persist = Query<IPersistStorage>(h.control, IID_IPersistStorage);
      ASSERT_EQ(persist->Load(storage.Get()), S_OK);
    }
    auto object = Query<IOleObject>(h.control, IID_IOleObject);
    SIZEL extent{};
    ASSERT_EQ(object->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
    EXPECT_EQ(extent.cx, 12345);
    EXPECT_EQ(extent.cy, 6789);
    // This and the two values below start out different from the expected default, so a getter
    // that wrote nothing would fail the test.
    LONG brightness = -1;
    h.control->get_Brightness(&brightness);
    EXPECT_EQ(brightness, 0);
    VARIANT_BOOL zoom = VARIANT_TRUE;
    h.control->get_ZoomToFit(&zoom);
    EXPECT_EQ(zoom, VARIANT_FALSE);
    LONG quality = 0;
    h.control->get_JpegQuality(&quality);
    EXPECT_EQ(quality, 90);
    CLSID clsid{};
    auto persist = Query<IPersist>(h.control, IID_IPersist);
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_VideoCapture);
  }
}

TEST(ControlIdentity, AStateThatIsShortOrNotOursIsRefusedAndChangesNothing) {
  ControlHarness h;
  auto persist = Query<IPersistStreamInit>(h.control, IID_IPersistStreamInit);
  auto object = Query<IOleObject>(h.control, IID_IOleObject);
  SIZEL before{};
  object->GetExtent(DVASPECT_CONTENT, &before);
  const std::vector<uint8_t> whole = {0x00, 0x01, 0x00, 0x00, 0x10, 0x00,
                                      0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  // Cuts the state at every length from 0 to 11, which covers a break inside the version word,
  // inside either extent word and on the borders between them.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(length));
    EXPECT_EQ(persist->Load(StreamOf(cut).Get()), STG_E_READFAULT);
  }
  // These are all 12 bytes long, so the read succeeds and the content is what gets refused, with
  // E_FAIL instead of a read error. The last width is 00 00 00 80, that is 0x80000000, one more
  // than the largest signed value.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"another version", {0x00, 0x02, 0x00, 0x00, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"not a state at all", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}},
      {"a width past a signed word", {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0x80, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(persist->Load(StreamOf(c.bytes).Get()), E_FAIL);
  }
  SIZEL after{};
  object->GetExtent(DVASPECT_CONTENT, &after);
  // One control took every refused load above, so a single partial write by any of them would show
  // here.
  EXPECT_EQ(after.cx, before.cx);
  EXPECT_EQ(after.cy, before.cy);

  // A storage without the state's stream.
  kp::ComPtr<IStorage> empty;
  ASSERT_EQ(KpCreateMemoryStorage(empty.GetAddressOf()), S_OK);
  auto storagePersist = Query<IPersistStorage>(h.control, IID_IPersistStorage);
  EXPECT_EQ(storagePersist->Load(empty.Get()), STG_E_FILENOTFOUND);
  EXPECT_EQ(storagePersist->InitNew(nullptr), E_POINTER);
  EXPECT_EQ(persist->Load(nullptr), E_POINTER);
}

// A host that lets the control go from inside one of its event handlers:
// the handler releases the last reference while the call that fired the
// event is still running in the control. The control must stay whole until
// that call has returned, and go then.
TEST(ControlIdentity, AHandlerThatReleasesTheLastReferenceEndsTheControlAfterTheCall) {
  struct Case {
    const char* what;
    DISPID event;
    std::function<void(VideoCaptureControl*)> call;
  } cases[] = {
      {"OnStartUp during a CaptureDriverIndex put", DISPID_OnStartUp,
       [](VideoCaptureControl* c) { c->put_CaptureDriverIndex(0); }},
      {"OnEnableControls during StopPreview", DISPID_OnEnableControls,
       [](VideoCaptureControl* c) { c->StopPreview(); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControlHarness h;
    // A plain copy of the pointer without a reference of its own. The handler clears h.control,
    // yet the call still needs an object to be made on.
    VideoCaptureControl* control = h.control;
    // StopPreview needs a running preview to stop. Pumping here also delivers the messages from
    // the start before the handler is installed.
    if (c.event == DISPID_OnEnableControls) {
      control->put_CaptureDriverIndex(0);
      VARIANT_BOOL ok = VARIANT_FALSE;
      control->StartPreview(&ok);
      ASSERT_EQ(ok, VARIANT_TRUE);
      h.Pump();
    }
    // Taken while the control exists, so its end shows as exactly one less.
    const long alive = ModuleReferences();
    long duringHandler = -1;
    h.sink->onEvent = [&](const test::RecordedEvent& event) {
      // The event may fire more than once in a call; the null check keeps the handler from
      // releasing a reference that the host has already given up.
      if (event.dispid != c.event || h.control == nullptr) return;
      h.control->Release();  // the host's last reference
      h.control = nullptr;
      duringHandler = ModuleReferences();
    };
    c.call(control);
    // An unchanged count inside the handler, just after the last outside reference went, means
    // that the control holds itself for the length of the call. Without that, the rest of the call
    // would run on a deleted object.
    EXPECT_EQ(duringHandler, alive) << "the control went while its call still ran";
    EXPECT_EQ(ModuleReferences(), alive - 1) << "the control outlived its last reference";
    // The handler refers to locals that are destroyed before the harness, so it must be gone
    // before the harness shuts down.
    h.sink->onEvent = nullptr;
  }
}

class PictureFixture : public testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
    // A flat colour, so that the picture is told from the background.
    camera_->SetFrameScript([](uint64_t, uint8_t* frame, uint32_t length) {
      // Writes whole three-byte pixels and stops before a partial one at the end of the buffer.
      for (uint32_t i = 0; i + 2 < length; i += 3) {
        frame[i] = 30;       // blue
        frame[i + 1] = 160;  // green
        frame[i + 2] = 220;  // red
      }
    });
    ControlHarness::Options options;
    options.drivers = {camera_};
    harness_ = std::make_unique<ControlHarness>(options);
    c_ = harness_->control;
    // Selects the driver but starts no preview, so that tests can first check how the control
    // behaves without a picture.
    c_->put_CaptureDriverIndex(0);
  }
  void Preview() {
    VARIANT_BOOL ok = VARIANT_FALSE;
    c_->StartPreview(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    // Frames arrive on another thread. Waiting for three to be handled makes sure there is a
    // current picture, and pumping afterwards delivers the messages posted meanwhile.
    ASSERT_TRUE(camera_->WaitForFramesHandled(3));
    harness_->Pump();
  }

  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  // Owns the control that c_ points to. Members are destroyed in reverse order, so the harness
  // goes before the fixture's hold on the camera.
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
};

TEST_F(PictureFixture, TheDataObjectOffersTheCurrentStillAsADib) {
  auto data = Query<IDataObject>(c_, IID_IDataObject);
  FORMATETC dib{CF_DIB, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  // Each refused case differs from the accepted format in one field, so its error code can be tied
  // to that field. The medium is a bit mask: a request that includes global memory among others is
  // accepted.
  struct Case {
    const char* what;
    FORMATETC format;
    HRESULT answer;
  } cases[] = {
      {"a DIB in global memory", dib, S_OK},
      {"any medium that includes global memory", {CF_DIB, nullptr, 1, -1, TYMED_HGLOBAL | 4}, S_OK},
      {"another format", {2, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_FORMATETC},
      {"another aspect", {CF_DIB, nullptr, 4, -1, TYMED_HGLOBAL}, DV_E_DVASPECT},
      {"a page", {CF_DIB, nullptr, DVASPECT_CONTENT, 2, TYMED_HGLOBAL}, DV_E_LINDEX},
      {"a stream", {CF_DIB, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM}, DV_E_TYMED},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(data->QueryGetData(&c.format), c.answer);
  }

  // Before a preview there is no picture.
  STGMEDIUM medium{};
  EXPECT_EQ(data->GetData(&dib, &medium), OLE_E_BLANK);
  EXPECT_EQ(medium.hGlobal, nullptr);

  Preview();
  ASSERT_EQ(data->GetData(&dib, &medium), S_OK);
  ASSERT_EQ(medium.tymed, TYMED_HGLOBAL);
  ASSERT_NE(medium.hGlobal, nullptr);
  LONG width = 0;
  LONG height = 0;
  c_->get_VideoWidth(&width);
  c_->get_VideoHeight(&height);
  // The memory block starts with the header, and a 24-bit picture has no colour table, so the
  // pixels follow directly at header + 1.
  const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(medium.hGlobal));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->biWidth, width);
  EXPECT_EQ(header->biHeight, height);
  EXPECT_EQ(header->biBitCount, 24);
  const auto* pixels = reinterpret_cast<const uint8_t*>(header + 1);
  // DIB pixels are stored blue, green, red, the order in which the frame script writes them. The
  // colour is flat, so the first pixel is enough whichever row comes first.
  EXPECT_EQ(pixels[0], 30);
  EXPECT_EQ(pixels[1], 160);
  EXPECT_EQ(pixels[2], 220);
  GlobalUnlock(medium.hGlobal);
  // The medium belongs to the caller after a successful GetData, and it is unlocked before it is
  // freed.
  ReleaseStgMedium(&medium);
  EXPECT_EQ(medium.hGlobal, nullptr);

  kp::ComPtr<IEnumFORMATETC> formats;
  ASSERT_EQ(data->EnumFormatEtc(DATADIR_GET, formats.GetAddressOf()), S_OK);
  FORMATETC listed[2] = {};
  ULONG fetched = 0;
  // Asks for two to prove that there is just one: S_FALSE with a fetched count of 1.
  EXPECT_EQ(formats->Next(2, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0].cfFormat, CF_DIB);
  EXPECT_EQ(listed[0].tymed, TYMED_HGLOBAL);
  kp::ComPtr<IEnumFORMATETC> settable;
  EXPECT_EQ(data->EnumFormatEtc(DATADIR_SET, settable.GetAddressOf()), E_NOTIMPL);
  // Starts at 5 to show that the refusal also clears the cookie, so a caller can't take it for a
  // real connection.
  DWORD connection = 5;
  EXPECT_EQ(data->DAdvise(&dib, 0, nullptr, &connection), OLE_E_ADVISENOTSUPPORTED);
  EXPECT_EQ(connection, 0u);
  c_->StopPreview();
}

TEST_F(PictureFixture, TheViewDrawsTheCurrentPictureIntoTheBoundsItIsGiven) {
  auto view = Query<IViewObjectEx>(c_, IID_IViewObjectEx);
  HDC dc = GetDC(harness_->host);
  ASSERT_NE(dc, nullptr);
  // 100 wide and 75 high. Right and bottom are exclusive, so the last pixel inside is at column
  // 109, row 94.
  const RECTL bounds{10, 20, 110, 95};
  // Without a picture: the background colour.
  c_->put_CapWindowBackColor(0x00FF0000);  // blue, as 0x00BBGGRR
  ASSERT_EQ(
      view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0),
      S_OK);
  std::vector<uint32_t> surface;
  int w = 0;
  int h = 0;
  ASSERT_TRUE(kp::ReadWindowSurface(harness_->host, surface, w, h));
  // The checks below read up to column 111, which in a narrower window would wrap into the next
  // row.
  ASSERT_GT(w, 120);
  // Row 50, column 50, inside the bounds. The surface holds red in the high byte of the three,
  // unlike the colour property, so blue goes in as 0xFF0000 and reads back as 0x0000FF. The mask
  // drops the unused top byte.
  EXPECT_EQ(surface[static_cast<size_t>(50 * w + 50)] & 0xFFFFFF, 0x0000FFu);

  Preview();
  ASSERT_EQ(
      view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0),
      S_OK);
  ASSERT_TRUE(kp::ReadWindowSurface(harness_->host, surface, w, h));
  // Inside the bounds the picture (red 220, green 160, blue 30), outside
  // what was there.
  EXPECT_EQ(surface[static_cast<size_t>(50 * w + 50)] & 0xFFFFFF, 0xDCA01Eu);
  // The last pixel inside the bounds, at column 109 and row 94, shows that the picture is fitted
  // to the whole rectangle. The next two checks lie just past the bottom and the right edge. 220,
  // 160 and 30 are DC, A0 and 1E in hex.
  EXPECT_EQ(surface[static_cast<size_t>(94 * w + 109)] & 0xFFFFFF, 0xDCA01Eu);
  EXPECT_NE(surface[static_cast<size_t>(96 * w + 50)] & 0xFFFFFF, 0xDCA01Eu);
  EXPECT_NE(surface[static_cast<size_t>(50 * w + 111)] & 0xFFFFFF, 0xDCA01Eu);
  ReleaseDC(harness_->host, dc);

  const RECTL empty{10, 10, 10, 50};
  EXPECT_EQ(
      view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &empty, nullptr, nullptr, 0),
      E_INVALIDARG);
  EXPECT_EQ(view->Draw(4, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0),
            DV_E_DVASPECT);

  DWORD status = 0;
  EXPECT_EQ(view->GetViewStatus(&status), S_OK);
  EXPECT_EQ(status, VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND);
  const RECT box{0, 0, 100, 50};
  // The box is hit up to but not including its right and bottom edges: 99,49 is inside, while
  // 100,10 and 50,50 are not.
  struct Hit {
    POINT at;
    DWORD result;
  } hits[] = {{{0, 0}, HITRESULT_HIT},
              {{99, 49}, HITRESULT_HIT},
              {{100, 10}, HITRESULT_OUTSIDE},
              {{-1, 10}, HITRESULT_OUTSIDE},
              {{50, 50}, HITRESULT_OUTSIDE}};
  for (const Hit& hit : hits) {
    DWORD result = 99;
    EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &box, hit.at, 0, &result), S_OK);
    EXPECT_EQ(result, hit.result) << hit.at.x << "," << hit.at.y;
  }
  SIZEL natural{};
  EXPECT_EQ(view->GetNaturalExtent(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, &natural),
            S_OK);
  LONG width = 0;
  c_->get_VideoWidth(&width);
  // Extents are in hundredths of a millimetre, 2540 to the inch, with 96 pixels to the inch. The
  // integer division drops the fraction: a width of 320 would give 8466.
  EXPECT_EQ(natural.cx, width * 2540 / 96);

  // The control has a window of its own: windowless messages are not its.
  auto windowless = Query<IOleInPlaceObjectWindowless>(c_, IID_IOleInPlaceObjectWindowless);
  // Starts at 7 to show that the control sets the result to 0 even though S_FALSE says it did not
  // handle the message.
  LRESULT result = 7;
  EXPECT_EQ(windowless->OnWindowMessage(WM_PAINT, 0, 0, &result), S_FALSE);
  EXPECT_EQ(result, 0);
  c_->StopPreview();
}

}  // namespace
}  // namespace kestrova
