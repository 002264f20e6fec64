/*
 * Exercises a COM connection point the way a client would: sinks are connected with Advise, fired
 * at, and disconnected with Unadvise. The fixture builds a fresh container that owns the point and
 * keeps its own reference on the sinks it creates, so they outlive their connections. Cookies tie
 * the tests together: they are slot positions counted from 1 and settle reuse, enumeration and
 * firing order. Handlers set as onEvent run inside Fire, which lets tests change the connections
 * while a firing is under way.
 */
#include "control/EventConnectionPoint.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/Automation.h"
#include "platform/com/ComObject.h"
#include "platform/win/Win.h"
#include "support/RecordingSink.h"

namespace kestrova {
namespace {

using test::RecordedEvent;
using test::RecordingSink;

// A container that owns one connection point, as the control does.
class Container final : public kp::ComObject<Container, IConnectionPointContainer> {
 public:
  // The id passed here is the thread that calls are checked against, so a Container has to be
  // built on the thread that will use its point.
  Container() : point(*this, DIID__IVideoCaptureEvents, GetCurrentThreadId()) {}
  static std::span<const kp::InterfaceEntry> InterfaceTable() {
    static constexpr kp::InterfaceEntry table[] = {
        kp::InterfaceEntryFor<Container, IConnectionPointContainer>(IID_IConnectionPointContainer)};
    return table;
  }
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID, IConnectionPoint**) override {
    return E_NOTIMPL;
  }
  EventConnectionPoint point;
};

class EventConnectionPointTest : public testing::Test {
 protected:
  // The container goes first, while the fixture's references still keep the sinks alive for
  // whatever the point does with its remaining connections.
  ~EventConnectionPointTest() override {
    container->Release();
    for (RecordingSink* sink : sinks) sink->Release();
  }
  RecordingSink* NewSink(bool answerEvents = true) {
    sinks.push_back(RecordingSink::Create(answerEvents));
    return sinks.back();
  }
  // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. After a
  // failure the caller gets 0 unless Advise wrote something else, and 0 is no valid cookie.
  DWORD Advise(IUnknown* sink) {
    DWORD cookie = 0;
    EXPECT_EQ(point().Advise(sink, &cookie), S_OK);
    return cookie;
  }
  HRESULT FireBool(VARIANT_BOOL value) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BOOL;
    arg.boolVal = value;
    return point().Fire(DISPID_OnMotionDetected, &arg);
  }
  EventConnectionPoint& point() { return container->point; }

  Container* container = new Container();
  std::vector<RecordingSink*> sinks;
};

// Removing cookie 1 empties its slot without moving b, so c gets 1 and not 3. With slots 1 and 2
// full again, the next sink is appended as 3.
TEST_F(EventConnectionPointTest, CookiesArePositionsAndEmptiedSlotsAreReused) {
  RecordingSink* a = NewSink();
  RecordingSink* b = NewSink();
  RecordingSink* c = NewSink();
  EXPECT_EQ(Advise(a), 1u);
  EXPECT_EQ(Advise(b), 2u);
  EXPECT_EQ(point().Unadvise(1), S_OK);
  EXPECT_EQ(Advise(c), 1u);
  EXPECT_EQ(Advise(a), 3u);
}

TEST_F(EventConnectionPointTest, UnadviseOfNoConnectionIsRefused) {
  RecordingSink* a = NewSink();
  EXPECT_EQ(Advise(a), 1u);
  EXPECT_EQ(point().Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point().Unadvise(2), CONNECT_E_NOCONNECTION);
  // The extremes matter because a cookie is a position plus one: 0 has no slot before the first,
  // and the largest DWORD must not pass as a small or negative index.
  EXPECT_EQ(point().Unadvise(0xFFFFFFFF), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point().Unadvise(1), S_OK);
  EXPECT_EQ(point().Unadvise(1), CONNECT_E_NOCONNECTION);
}

TEST_F(EventConnectionPointTest, AdviseResults) {
  // Starts nonzero so that reading 0 afterwards proves the failed call cleared it.
  DWORD cookie = 77;
  EXPECT_EQ(point().Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point().Advise(NewSink(), nullptr), E_POINTER);

  cookie = 77;
  EXPECT_EQ(point().Advise(NewSink(/*answerEvents=*/false), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);

  RecordingSink* failing = NewSink();
  // An error other than a missing interface comes back unchanged, not turned into
  // CONNECT_E_CANNOTCONNECT.
  failing->FailQueryWith(E_UNEXPECTED);
  EXPECT_EQ(point().Advise(failing, &cookie), E_UNEXPECTED);

  // Nothing of the refused ones stayed connected.
  EXPECT_EQ(Advise(NewSink()), 1u);
}

// AddRef's return value serves to read the count, so each reading adds one itself and must be
// paired with a Release.
TEST_F(EventConnectionPointTest, HoldsOneReferenceOnEachSink) {
  RecordingSink* a = NewSink();
  const DWORD cookie = Advise(a);
  EXPECT_EQ(a->AddRef(), 3u);  // ours, the point's, and this one
  a->Release();
  point().Unadvise(cookie);
  EXPECT_EQ(a->AddRef(), 2u);
  a->Release();
}

TEST_F(EventConnectionPointTest, ConnectionInterfaceContainerAndEnumeration) {
  IID iid = IID_NULL;
  EXPECT_EQ(point().GetConnectionInterface(nullptr), E_POINTER);
  EXPECT_EQ(point().GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID__IVideoCaptureEvents);

  IConnectionPointContainer* found = nullptr;
  EXPECT_EQ(point().GetConnectionPointContainer(&found), S_OK);
  EXPECT_EQ(found, static_cast<IConnectionPointContainer*>(container));
  found->Release();

  RecordingSink* a = NewSink();
  RecordingSink* b = NewSink();
  Advise(a);
  Advise(b);
  point().Unadvise(1);
  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point().EnumConnections(&connections), S_OK);
  CONNECTDATA data[2] = {};
  ULONG fetched = 0;
  // Two are asked for but slot 1 is empty, so one item comes back with S_FALSE, and it keeps
  // cookie 2.
  EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, 2u);
  EXPECT_EQ(data[0].pUnk, static_cast<IUnknown*>(b));
  // Next hands out a counted reference, which the caller has to give back.
  data[0].pUnk->Release();
  EXPECT_EQ(connections->Reset(), S_OK);
  EXPECT_EQ(connections->Skip(2), S_FALSE);
  connections->Release();
}

TEST_F(EventConnectionPointTest, FiringReachesEverySinkInCookieOrderAsADispatchMethodCall) {
  std::vector<int> order;
  RecordingSink* a = NewSink();
  RecordingSink* b = NewSink();
  a->onEvent = [&](const RecordedEvent&) { order.push_back(1); };
  b->onEvent = [&](const RecordedEvent&) { order.push_back(2); };
  Advise(a);
  Advise(b);
  a->invokeResult = E_FAIL;  // a failing sink does not stop the firing

  FireBool(VARIANT_TRUE);
  FireBool(VARIANT_FALSE);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
  ASSERT_EQ(b->events.size(), 2u);
  // Refers into b's record, which the next firing extends, so it is read before Fire is called
  // again.
  const RecordedEvent& e = b->events[0];
  EXPECT_EQ(e.dispid, DISPID_OnMotionDetected);
  EXPECT_EQ(e.argCount, 1u);
  EXPECT_EQ(e.namedCount, 0u);
  EXPECT_EQ(e.vt, VT_BOOL);
  // VARIANT_TRUE is -1, not 1.
  EXPECT_EQ(e.value, -1);
  EXPECT_EQ(b->events[1].value, 0);
  EXPECT_EQ(e.flags, DISPATCH_METHOD);
  EXPECT_EQ(e.lcid, LOCALE_USER_DEFAULT);
  EXPECT_TRUE(e.iidNull);
  EXPECT_TRUE(e.resultGiven);
  EXPECT_FALSE(e.exceptionGiven);
  EXPECT_FALSE(e.argErrorGiven);

  // Null means an event without arguments. a still answers E_FAIL, so S_OK shows that an earlier
  // failure is not kept as the result.
  EXPECT_EQ(point().Fire(DISPID_OnCaptureDeviceIsDetected, nullptr), S_OK);  // b answered last
  EXPECT_EQ(b->events.back().argCount, 0u);
}

TEST_F(EventConnectionPointTest, FiringWithNoSinkDoesNothing) {
  EXPECT_EQ(FireBool(VARIANT_TRUE), S_OK);
  RecordingSink* a = NewSink();
  // Leaves an emptied slot behind, unlike the first firing, which had no slots at all.
  point().Unadvise(Advise(a));
  EXPECT_EQ(FireBool(VARIANT_TRUE), S_OK);
  EXPECT_TRUE(a->events.empty());
}

TEST_F(EventConnectionPointTest, SinkThatDisconnectsInsideItsHandler) {
  RecordingSink* a = NewSink();
  RecordingSink* b = NewSink();
  RecordingSink* c = NewSink();
  Advise(a);
  Advise(b);
  Advise(c);
  // a disconnects b, then itself; b's slot is skipped, c is still called.
  a->onEvent = [&](const RecordedEvent&) {
    // Emptying a slot does not shift later ones, so c stays at position 3 and the running loop
    // still reaches it.
    EXPECT_EQ(point().Unadvise(2), S_OK);
    EXPECT_EQ(point().Unadvise(1), S_OK);
  };
  FireBool(VARIANT_TRUE);
  EXPECT_EQ(a->events.size(), 1u);
  EXPECT_TRUE(b->events.empty());
  EXPECT_EQ(c->events.size(), 1u);
}

TEST_F(EventConnectionPointTest, SinkConnectedDuringAFiringIsCalledOnlyBelowTheCount) {
  RecordingSink* a = NewSink();
  RecordingSink* b = NewSink();
  RecordingSink* late = NewSink();
  RecordingSink* reused = NewSink();
  Advise(a);
  Advise(b);
  point().Unadvise(2);
  // Slots at the start: 2. a fills the empty slot 2 and adds slot 3.
  a->onEvent = [&](const RecordedEvent&) {
    // The event is recorded before the handler runs, so the size is 1 in the first firing and 2 in
    // the second. Without this return the second firing would connect both sinks again, at 4 and
    // 5.
    if (a->events.size() > 1) return;
    EXPECT_EQ(Advise(reused), 2u);
    EXPECT_EQ(Advise(late), 3u);
  };
  FireBool(VARIANT_TRUE);
  // Slot 2 lies within the count taken at the start and is read when reached, so its new sink is
  // called at once; slot 3 waits for the next firing.
  EXPECT_EQ(reused->events.size(), 1u);
  EXPECT_TRUE(late->events.empty());
  FireBool(VARIANT_TRUE);
  EXPECT_EQ(late->events.size(), 1u);
}

TEST_F(EventConnectionPointTest, CallsFromAnotherThreadAreRefused) {
  RecordingSink* a = NewSink();
  const DWORD cookie = Advise(a);
  // Set to S_OK so that a result the thread never wrote fails the checks, which may read them only
  // after the join.
  HRESULT advise = S_OK, unadvise = S_OK, enumerate = S_OK;
  std::thread other([&] {
    DWORD c = 0;
    advise = point().Advise(a, &c);
    unadvise = point().Unadvise(cookie);
    IEnumConnections* e = nullptr;
    enumerate = point().EnumConnections(&e);
  });
  other.join();
  EXPECT_EQ(advise, RPC_E_WRONG_THREAD);
  EXPECT_EQ(unadvise, RPC_E_WRONG_THREAD);
  EXPECT_EQ(enumerate, RPC_E_WRONG_THREAD);
  // The refused Unadvise removed nothing: the same cookie still works on the owning thread.
  EXPECT_EQ(point().Unadvise(cookie), S_OK);
}

}  // namespace
}  // namespace kestrova
