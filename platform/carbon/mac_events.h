// Apple Event Manager stand-in: descriptors, descriptor lists, Apple events with parameters and attributes,
// and the application's handler table.
//
// A descriptor's data lives in a block of our own behind `dataHandle`; AEDisposeDesc releases it. An Apple
// event remembers which parameters a handler has read, so that the 'miss' attribute can tell whether a
// required parameter was left unread.
//
// File specifications ('fss ') are carried by path: AECreateDesc, AEPutPtr and AEPutParamPtr take an FSSpec
// for that type and AEGetNthPtr / AEGetParamPtr fill the caller's FSSpec (give sizeof(FSSpec) as its size).
#pragma once

#include "mac_types.h"

typedef OSType DescType;
typedef OSType AEKeyword;
typedef OSType AEEventClass;
typedef OSType AEEventID;
typedef void *SRefCon;  // a handler's reference constant: the installer's own pointer

struct OpaqueAEDataStorage;
typedef OpaqueAEDataStorage *AEDataStorage;

struct AEDesc {
  DescType descriptorType;
  AEDataStorage dataHandle;
};
typedef AEDesc AEDescList;
typedef AEDesc AERecord;
typedef AEDesc AppleEvent;
typedef AEDesc AEAddressDesc;

typedef OSErr (*AEEventHandlerProcPtr)(const AppleEvent *theAppleEvent, AppleEvent *reply, SRefCon handlerRefcon);
typedef AEEventHandlerProcPtr AEEventHandlerUPP;

// Descriptor types.
constexpr DescType typeNull = FOUR_CC("null");
constexpr DescType typeWildCard = FOUR_CC("****");
constexpr DescType typeAEList = FOUR_CC("list");
constexpr DescType typeAERecord = FOUR_CC("reco");
constexpr DescType typeAppleEvent = FOUR_CC("aevt");
constexpr DescType typeFSS = FOUR_CC("fss ");
constexpr DescType typeChar = FOUR_CC("TEXT");
constexpr DescType typeSInt32 = FOUR_CC("long");
constexpr DescType typeType = FOUR_CC("type");
constexpr DescType typeKeyword = FOUR_CC("keyw");
constexpr DescType typeProcessSerialNumber = FOUR_CC("psn ");

// Event classes, IDs and keywords.
constexpr AEEventClass kCoreEventClass = FOUR_CC("aevt");
constexpr AEEventID kAEOpenApplication = FOUR_CC("oapp");
constexpr AEEventID kAEOpenDocuments = FOUR_CC("odoc");
constexpr AEEventID kAEPrintDocuments = FOUR_CC("pdoc");
constexpr AEEventID kAEQuitApplication = FOUR_CC("quit");
constexpr AEKeyword keyDirectObject = FOUR_CC("----");
constexpr AEKeyword keyEventClassAttr = FOUR_CC("evcl");
constexpr AEKeyword keyEventIDAttr = FOUR_CC("evid");
constexpr AEKeyword keyMissedKeywordAttr = FOUR_CC("miss");
constexpr AEKeyword keyOptionalKeywordAttr = FOUR_CC("optk");  // a list of 'keyw': parameters not required
constexpr AEKeyword keyReturnIDAttr = FOUR_CC("rtid");
constexpr AEKeyword keyTransactionIDAttr = FOUR_CC("tran");
constexpr AEKeyword keyAddressAttr = FOUR_CC("addr");

constexpr SInt16 kAutoGenerateReturnID = -1;
constexpr SInt32 kAnyTransactionID = 0;

enum : OSErr {
  errAECoercionFail = -1700,     // the data cannot be had as the desired type
  errAEDescNotFound = -1701,     // no such parameter, attribute or item
  errAECorruptData = -1702,
  errAEWrongDataType = -1703,
  errAENotAEDesc = -1704,        // not a descriptor (or a null one where data is needed)
  errAEBadListItem = -1705,
  errAENotAppleEvent = -1707,
  errAEEventNotHandled = -1708,  // no handler took the event
  errAEParamMissed = -1715,      // a required parameter was not read by the handler
  errAEIllegalIndex = -1719,
  errAEHandlerNotFound = -1717,
};

// Descriptors.
OSErr AECreateDesc(DescType typeCode, const void *dataPtr, Size dataSize, AEDesc *result);
OSErr AEDuplicateDesc(const AEDesc *theAEDesc, AEDesc *result);
OSErr AEDisposeDesc(AEDesc *theAEDesc);  // leaves a null descriptor; a null descriptor is accepted
void AEInitializeDesc(AEDesc *desc);
Size AEGetDescDataSize(const AEDesc *theAEDesc);
OSErr AEGetDescData(const AEDesc *theAEDesc, void *dataPtr, Size maximumSize);

// Lists and records. An index counts from 1; index 0 (or count + 1) appends.
OSErr AECreateList(const void *factoringPtr, Size factoredSize, Boolean isRecord, AEDescList *resultList);
OSErr AECountItems(const AEDescList *theAEDescList, long *theCount);
OSErr AEPutPtr(AEDescList *theAEDescList, long index, DescType typeCode, const void *dataPtr, Size dataSize);
OSErr AEPutDesc(AEDescList *theAEDescList, long index, const AEDesc *theAEDesc);
OSErr AEGetNthPtr(const AEDescList *theAEDescList, long index, DescType desiredType, AEKeyword *theAEKeyword,
                  DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize);
OSErr AEGetNthDesc(const AEDescList *theAEDescList, long index, DescType desiredType, AEKeyword *theAEKeyword,
                   AEDesc *result);

// Apple events.
OSErr AECreateAppleEvent(AEEventClass theAEEventClass, AEEventID theAEEventID, const AEAddressDesc *target,
                         SInt16 returnID, SInt32 transactionID, AppleEvent *result);
OSErr AEPutParamPtr(AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType typeCode, const void *dataPtr,
                    Size dataSize);
OSErr AEPutParamDesc(AppleEvent *theAppleEvent, AEKeyword theAEKeyword, const AEDesc *theAEDesc);
// Reading a parameter marks it as read (see the 'miss' attribute).
OSErr AEGetParamDesc(const AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType desiredType, AEDesc *result);
OSErr AEGetParamPtr(const AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                    DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize);
OSErr AEPutAttributePtr(AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType typeCode, const void *dataPtr,
                        Size dataSize);
OSErr AEPutAttributeDesc(AppleEvent *theAppleEvent, AEKeyword theAEKeyword, const AEDesc *theAEDesc);
// 'evcl' and 'evid' give the event's class and ID ('type'); 'miss' exists exactly while a required parameter
// (one not named by the 'optk' attribute) has not been read, and gives the first such keyword ('keyw').
OSErr AEGetAttributePtr(const AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                        DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize);

// Handlers. The application's table and the system's table; a lookup tries the application's first.
AEEventHandlerUPP NewAEEventHandlerUPP(AEEventHandlerProcPtr userRoutine);
void DisposeAEEventHandlerUPP(AEEventHandlerUPP userUPP);
OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                            SRefCon handlerRefcon, Boolean isSysHandler);
OSErr AERemoveEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                           Boolean isSysHandler);
OSErr AEGetEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP *handler,
                        SRefCon *handlerRefcon, Boolean isSysHandler);
// Hands an event to the handler installed for its class and ID (application table first); errAEEventNotHandled
// when none is installed, else the handler's answer. `reply` may be null.
OSErr AEDispatchAppleEvent(const AppleEvent *theAppleEvent, AppleEvent *reply);
