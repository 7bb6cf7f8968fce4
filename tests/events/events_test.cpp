// Apple Event Manager and Gestalt stand-ins.
#include <gtest/gtest.h>

#include <string>

#include "mac_events.h"
#include "mac_files.h"
#include "mac_gestalt.h"

namespace {

// Builds a file specification with volume and parent IDs of 0. Only the parentPath and name
// strings identify the file, and those strings are what the tests compare after a round trip.
FSSpec specOf(const std::string &parent, const std::string &name) {
  FSSpec s;
  s.vRefNum = 0;
  s.parID = 0;
  s.parentPath = parent;
  s.name = name;
  return s;
}

// Holds a descriptor for one test. The constructor leaves it initialized, and the destructor
// disposes of it. The first test disposes its list itself, and the destructor then disposes it a
// second time.
struct Desc {
  AEDesc d;
  Desc() { AEInitializeDesc(&d); }
  ~Desc() { AEDisposeDesc(&d); }
};

// Three items of different types are appended, each with index 0. They are then read back by
// 1-based index as the type asked for, and the file specification's long parent path must survive
// whole.
TEST(AEDescriptors, ListItemsKeepTypeDataAndFileSpecifications) {
  Desc list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list.d), noErr);
  EXPECT_EQ(list.d.descriptorType, typeAEList);
  // A folder path far beyond any fixed buffer, with blanks, quotes and a dollar sign.
  std::string longParent = "/tmp/" + std::string(1200, 'x') + "/it's a \"$HOME\"";
  FSSpec in = specOf(longParent, "My Trip.mpg");
  SInt32 number = 42;
  ASSERT_EQ(AEPutPtr(&list.d, 0, typeFSS, &in, sizeof in), noErr);
  ASSERT_EQ(AEPutPtr(&list.d, 0, typeSInt32, &number, sizeof number), noErr);
  ASSERT_EQ(AEPutPtr(&list.d, 0, typeChar, "abc", 3), noErr);
  long count = 0;
  ASSERT_EQ(AECountItems(&list.d, &count), noErr);
  EXPECT_EQ(count, 3);

  FSSpec out = specOf("", "");
  // The keyword starts at 1 so the test can see AEGetNthPtr overwrite it with 0 for a list item.
  AEKeyword key = 1;
  DescType type = 0;
  Size size = 0;
  ASSERT_EQ(AEGetNthPtr(&list.d, 1, typeFSS, &key, &type, &out, sizeof out, &size), noErr);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(type, typeFSS);
  EXPECT_EQ(size, Size(sizeof(FSSpec)));
  EXPECT_EQ(out.parentPath, longParent);
  EXPECT_EQ(out.name, "My Trip.mpg");

  SInt32 back = 0;
  // Asking for typeWildCard returns the item as stored, and the type it reports is typeSInt32.
  ASSERT_EQ(AEGetNthPtr(&list.d, 2, typeWildCard, &key, &type, &back, sizeof back, &size), noErr);
  EXPECT_EQ(type, typeSInt32);
  EXPECT_EQ(back, 42);
  char text[2] = {};
  // The buffer holds only two bytes. Size reports the item's full size of 3, and just "ab" is
  // copied, with no terminator, which is why the string is built with an explicit length.
  ASSERT_EQ(AEGetNthPtr(&list.d, 3, typeChar, &key, &type, text, sizeof text, &size), noErr);
  EXPECT_EQ(size, 3);  // the full size, though only two bytes fitted
  EXPECT_EQ(std::string(text, 2), "ab");

  // Text is no file specification; indexes count from 1 to the count.
  EXPECT_EQ(AEGetNthPtr(&list.d, 3, typeFSS, &key, &type, &out, sizeof out, &size), errAECoercionFail);
  // Index 0 and index 4 both fall outside 1 through 3, the count.
  EXPECT_EQ(AEGetNthPtr(&list.d, 0, typeFSS, &key, &type, &out, sizeof out, &size), errAEIllegalIndex);
  EXPECT_EQ(AEGetNthPtr(&list.d, 4, typeFSS, &key, &type, &out, sizeof out, &size), errAEIllegalIndex);

  EXPECT_EQ(AEDisposeDesc(&list.d), noErr);
  // After disposal the descriptor is typeNull with no data handle, and counting it fails with
  // errAENotAEDesc.
  EXPECT_EQ(list.d.descriptorType, typeNull);
  EXPECT_EQ(list.d.dataHandle, nullptr);
  EXPECT_EQ(AECountItems(&list.d, &count), errAENotAEDesc);
}

TEST(AEEvents, ParametersAttributesAndTheMissedKeyword) {
  Desc evt;
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEOpenDocuments, nullptr, kAutoGenerateReturnID,
                               kAnyTransactionID, &evt.d),
            noErr);
  OSType cls = 0, id = 0;
  // The class and ID attributes are read as typeType into 4-byte values. The type and size
  // pointers are passed as null here.
  ASSERT_EQ(AEGetAttributePtr(&evt.d, keyEventClassAttr, typeType, nullptr, &cls, 4, nullptr), noErr);
  ASSERT_EQ(AEGetAttributePtr(&evt.d, keyEventIDAttr, typeType, nullptr, &id, 4, nullptr), noErr);
  EXPECT_EQ(cls, kCoreEventClass);
  EXPECT_EQ(id, kAEOpenDocuments);

  // Nothing to read yet: no missed keyword.
  DescType type = 0;
  Size size = -1;
  // Passing no buffer and a maximum of 0 asks only for the type and size. Size starts at -1 so the
  // test can see whether it is written.
  EXPECT_EQ(AEGetAttributePtr(&evt.d, keyMissedKeywordAttr, typeWildCard, &type, nullptr, 0, &size),
            errAEDescNotFound);

  FSSpec doc = specOf("/tmp", "a.mpg");
  ASSERT_EQ(AEPutParamPtr(&evt.d, keyDirectObject, typeFSS, &doc, sizeof doc), noErr);
  ASSERT_EQ(AEPutParamPtr(&evt.d, FOUR_CC("xtra"), typeChar, "x", 1), noErr);
  // Two parameters were put and none has been read yet, so a missed keyword is reported, as a
  // 4-byte typeKeyword.
  ASSERT_EQ(AEGetAttributePtr(&evt.d, keyMissedKeywordAttr, typeWildCard, &type, nullptr, 0, &size), noErr);
  EXPECT_EQ(type, typeKeyword);
  EXPECT_EQ(size, 4);

  // A single document asked for as a list becomes a list of one.
  Desc list;
  ASSERT_EQ(AEGetParamDesc(&evt.d, keyDirectObject, typeAEList, &list.d), noErr);
  long count = 0;
  ASSERT_EQ(AECountItems(&list.d, &count), noErr);
  EXPECT_EQ(count, 1);
  AEKeyword missed = 0;
  // After the direct object has been read, the missed keyword is the one parameter still unread,
  // "xtra".
  ASSERT_EQ(AEGetAttributePtr(&evt.d, keyMissedKeywordAttr, typeKeyword, &type, &missed, 4, &size), noErr);
  EXPECT_EQ(missed, FOUR_CC("xtra"));

  // Once every parameter was read, or the rest is optional, the attribute is gone.
  Desc optional;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &optional.d), noErr);
  AEKeyword xtra = FOUR_CC("xtra");
  ASSERT_EQ(AEPutPtr(&optional.d, 0, typeKeyword, &xtra, 4), noErr);
  // Marks "xtra" as optional by storing a one-keyword list under keyOptionalKeywordAttr. With only
  // an optional parameter left unread, nothing counts as missed.
  ASSERT_EQ(AEPutAttributeDesc(&evt.d, keyOptionalKeywordAttr, &optional.d), noErr);
  EXPECT_EQ(AEGetAttributePtr(&evt.d, keyMissedKeywordAttr, typeWildCard, &type, nullptr, 0, &size),
            errAEDescNotFound);

  Desc none;
  // An absent parameter yields errAEDescNotFound and leaves the output descriptor with no data
  // handle.
  EXPECT_EQ(AEGetParamDesc(&evt.d, FOUR_CC("nope"), typeAEList, &none.d), errAEDescNotFound);
  EXPECT_EQ(none.d.dataHandle, nullptr);
}

// Adds 1 to the int that refcon points to. It returns 7 so the dispatch result shows that this
// handler, and not the other, was the one that ran.
OSErr recordingHandler(const AppleEvent *, AppleEvent *, SRefCon refcon) {
  ++*static_cast<int *>(refcon);
  return 7;
}

// Adds 100 to the int that refcon points to, so the counters show how many times each handler ran.
OSErr otherHandler(const AppleEvent *, AppleEvent *, SRefCon refcon) {
  *static_cast<int *>(refcon) += 100;
  return noErr;
}

// The handler installed with true (the system table) runs while no application handler exists.
// Once an application handler is installed, only that one runs: sysCalls stays at 100, appCalls
// becomes 1, and the dispatch returns 7.
TEST(AEHandlers, ApplicationTableComesFirstAndUnhandledEventsSaySo) {
  Desc evt;
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEPrintDocuments, nullptr, kAutoGenerateReturnID,
                               kAnyTransactionID, &evt.d),
            noErr);
  EXPECT_EQ(AEDispatchAppleEvent(&evt.d, nullptr), errAEEventNotHandled);

  int appCalls = 0, sysCalls = 0;
  ASSERT_EQ(AEInstallEventHandler(kCoreEventClass, kAEPrintDocuments, NewAEEventHandlerUPP(otherHandler),
                                  &sysCalls, true),
            noErr);
  EXPECT_EQ(AEDispatchAppleEvent(&evt.d, nullptr), noErr);
  ASSERT_EQ(AEInstallEventHandler(kCoreEventClass, kAEPrintDocuments, NewAEEventHandlerUPP(recordingHandler),
                                  &appCalls, false),
            noErr);
  EXPECT_EQ(AEDispatchAppleEvent(&evt.d, nullptr), 7);
  EXPECT_EQ(appCalls, 1);
  EXPECT_EQ(sysCalls, 100);

  AEEventHandlerUPP h = nullptr;
  SRefCon ref = nullptr;
  // The application table's entry returns the installed function as the handler value, together
  // with the refcon it was installed with.
  ASSERT_EQ(AEGetEventHandler(kCoreEventClass, kAEPrintDocuments, &h, &ref, false), noErr);
  EXPECT_EQ(h, &recordingHandler);
  EXPECT_EQ(ref, &appCalls);
  EXPECT_EQ(AERemoveEventHandler(kCoreEventClass, kAEPrintDocuments, h, false), noErr);
  // The system-table handler is removed by passing nullptr as the handler. With both tables empty,
  // the event is again unhandled.
  EXPECT_EQ(AERemoveEventHandler(kCoreEventClass, kAEPrintDocuments, nullptr, true), noErr);
  EXPECT_EQ(AEGetEventHandler(kCoreEventClass, kAEPrintDocuments, &h, &ref, false), errAEHandlerNotFound);
  EXPECT_EQ(AEDispatchAppleEvent(&evt.d, nullptr), errAEEventNotHandled);
}

// Replaces the system version, reads it back, and restores the current value so later tests see
// it. An unknown selector fails for Gestalt and ReplaceGestaltValue. NewGestaltValue adds it once
// and refuses a second time, and the value stays the first one, 5.
TEST(Gestalt, SystemVersionIsCurrentUntilReplaced) {
  SInt32 v = 0;
  ASSERT_EQ(Gestalt(gestaltSystemVersion, &v), noErr);
  EXPECT_GE(v, 0x1030);
  ASSERT_EQ(ReplaceGestaltValue(gestaltSystemVersion, 0x102F), noErr);
  ASSERT_EQ(Gestalt(gestaltSystemVersion, &v), noErr);
  EXPECT_EQ(v, 0x102F);
  // Restores the current system version for the tests that follow. The status is not checked.
  ReplaceGestaltValue(gestaltSystemVersion, kGestaltCurrentSystemVersion);

  EXPECT_EQ(Gestalt(FOUR_CC("zzzz"), &v), gestaltUndefSelectorErr);
  EXPECT_EQ(ReplaceGestaltValue(FOUR_CC("zzzz"), 1), gestaltUndefSelectorErr);
  EXPECT_EQ(NewGestaltValue(FOUR_CC("zzzz"), 5), noErr);
  EXPECT_EQ(NewGestaltValue(FOUR_CC("zzzz"), 6), gestaltDupSelectorErr);
  ASSERT_EQ(Gestalt(FOUR_CC("zzzz"), &v), noErr);
  EXPECT_EQ(v, 5);
}

}  // namespace
