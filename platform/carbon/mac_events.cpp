/*
 * Descriptors are kept as heap trees of OpaqueAEDataStorage nodes reached through
 * AEDesc::dataHandle, and each descriptor owns its own node. Public calls build nodes with
 * makeNode, AECreateList or AECreateAppleEvent and hand them over through wrap. They read nodes
 * back by copying them, coercing the copy with coerce and then either wrapping it or flattening it
 * with readData. Parameter lookups append to the event's readParams, which missedKeyword compares
 * against the parameters to compute the 'miss' attribute. Handlers sit in two process-wide maps
 * under one mutex; dispatch reads the event's class and ID attributes, finds a handler there and
 * calls it after releasing the lock.
 */
#include "mac_events.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mac_files.h"

// One descriptor's content. Lists and records hold their items, Apple events their parameters (items) and
// attributes; every other type holds its bytes. A file specification is held as its folder and leaf name.
struct OpaqueAEDataStorage {
  // Declared ahead because a node holds vectors of Entry and each Entry holds a whole node, so
  // copying a node copies its entire subtree.
  struct Entry;
  DescType type = typeNull;
  std::vector<uint8_t> bytes;
  std::vector<Entry> items;
  std::vector<Entry> attributes;
  // Grows on every successful parameter lookup, so a keyword may appear more than once;
  // missedKeyword only tests membership.
  mutable std::vector<AEKeyword> readParams;  // parameters a handler has read (Apple events only)
};

struct OpaqueAEDataStorage::Entry {
  // List and record items added through putItem carry keyword 0; parameters and attributes carry
  // their real keyword.
  AEKeyword keyword;
  OpaqueAEDataStorage node;
};

namespace {

using Node = OpaqueAEDataStorage;

// Container nodes keep their content in items, not bytes, so makeNode and readData refuse them.
bool isContainer(DescType t) { return t == typeAEList || t == typeAERecord || t == typeAppleEvent; }

// A file specification as bytes: folder, NUL, leaf name (neither holds a NUL).
std::vector<uint8_t> packFSSpec(const FSSpec &spec) {
  // For example, folder "/tmp" and name "a" pack to the 6 bytes "/tmp", NUL, "a".
  std::vector<uint8_t> out(spec.parentPath.begin(), spec.parentPath.end());
  out.push_back(0);
  out.insert(out.end(), spec.name.begin(), spec.name.end());
  return out;
}

// Splits at the first NUL. It fails only when there is no NUL, and resets vRefNum and parID to 0.
bool unpackFSSpec(const std::vector<uint8_t> &bytes, FSSpec *spec) {
  auto nul = std::find(bytes.begin(), bytes.end(), uint8_t(0));
  if (nul == bytes.end()) return false;
  spec->vRefNum = 0;
  spec->parID = 0;
  spec->parentPath.assign(bytes.begin(), nul);
  spec->name.assign(nul + 1, bytes.end());
  return true;
}

// A null dataPtr is accepted only with dataSize 0, which gives an empty byte payload. For 'fss '
// the pointer must address a real FSSpec object, because its strings are read as strings rather
// than copied as raw bytes.
OSErr makeNode(DescType typeCode, const void *dataPtr, Size dataSize, Node *out) {
  if (dataSize < 0 || (dataSize > 0 && !dataPtr)) return paramErr;
  out->type = typeCode;
  if (typeCode == typeFSS) {
    if (dataSize != Size(sizeof(FSSpec))) return errAEWrongDataType;
    out->bytes = packFSSpec(*static_cast<const FSSpec *>(dataPtr));
    return noErr;
  }
  if (isContainer(typeCode)) return errAEWrongDataType;  // made with AECreateList / AECreateAppleEvent
  const uint8_t *p = static_cast<const uint8_t *>(dataPtr);
  out->bytes.assign(p, p + dataSize);
  return noErr;
}

// The node as the desired type, or nothing when it cannot be had as that type.
std::optional<Node> coerce(const Node &node, DescType desired) {
  // A wildcard or the node's own type returns an unchanged copy.
  if (desired == typeWildCard || desired == node.type) return node;
  // Any other type, records included, becomes a one-item list with keyword 0. Lists and Apple
  // events are left out of this rule.
  if (desired == typeAEList && node.type != typeAEList && node.type != typeAppleEvent) {
    Node list;
    list.type = typeAEList;
    list.items.push_back({0, node});
    return list;
  }
  // Keyword and type share the same four bytes, so only the label changes.
  if (desired == typeKeyword && node.type == typeType) {
    Node n = node;
    n.type = typeKeyword;
    return n;
  }
  if (desired == typeType && node.type == typeKeyword) {
    Node n = node;
    n.type = typeType;
    return n;
  }
  // Every other pair fails, for example 'long' to 'TEXT'.
  return std::nullopt;
}

// Copies a node's data into a caller's buffer, as the Ptr calls do: up to maximumSize bytes, the full size in
// *actualSize. A file specification fills the caller's FSSpec.
OSErr readData(const Node &node, DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize) {
  // After coerce this is the desired type, unless the caller asked for the wildcard.
  if (typeCode) *typeCode = node.type;
  if (node.type == typeFSS) {
    // The size reported is that of the struct the caller receives, not the packed byte length.
    if (actualSize) *actualSize = Size(sizeof(FSSpec));
    if (dataPtr && maximumSize > 0) {
      // A buffer too small for an FSSpec is refused rather than partly filled. unpackFSSpec
      // assigns into the caller's strings, so dataPtr must hold a constructed FSSpec.
      if (maximumSize < Size(sizeof(FSSpec))) return errAEWrongDataType;
      if (!unpackFSSpec(node.bytes, static_cast<FSSpec *>(dataPtr))) return errAECorruptData;
    }
    return noErr;
  }
  // Returns before actualSize is written, so a container's size is left as the caller set it.
  if (isContainer(node.type)) return errAEWrongDataType;
  if (actualSize) *actualSize = Size(node.bytes.size());
  if (dataPtr && maximumSize > 0) {
    // Truncates silently: with 10 bytes and maximumSize 4, it copies 4, reports 10 and returns
    // noErr.
    size_t n = std::min(size_t(maximumSize), node.bytes.size());
    std::memcpy(dataPtr, node.bytes.data(), n);
  }
  return noErr;
}

// Both a null AEDesc pointer and a null descriptor give nullptr.
Node *nodeOf(const AEDesc *desc) { return desc ? desc->dataHandle : nullptr; }

// The new node belongs to result->dataHandle until AEDisposeDesc deletes it. descriptorType
// mirrors the node's type. If allocation fails, result stays as the caller initialized it.
OSErr wrap(Node &&node, AEDesc *result) {
  Node *n = new (std::nothrow) Node(std::move(node));
  if (!n) return memFullErr;
  result->descriptorType = n->type;
  result->dataHandle = n;
  return noErr;
}

// Linear search that returns the first entry with the keyword.
Node *entryNode(std::vector<Node::Entry> &entries, AEKeyword key) {
  for (auto &e : entries)
    if (e.keyword == key) return &e.node;
  return nullptr;
}

// Replacing a node in place keeps its position and keeps each keyword to a single entry within the
// vector.
void putEntry(std::vector<Node::Entry> &entries, AEKeyword key, Node &&node) {
  if (Node *old = entryNode(entries, key)) {
    *old = std::move(node);
    return;
  }
  entries.push_back({key, std::move(node)});
}

// A parameter or attribute from a pointer to its data.
OSErr putPtrEntry(std::vector<Node::Entry> &entries, AEKeyword key, DescType typeCode, const void *dataPtr,
                  Size dataSize) {
  Node n;
  OSErr err = makeNode(typeCode, dataPtr, dataSize, &n);
  if (err) return err;
  putEntry(entries, key, std::move(n));
  return noErr;
}

// A parameter or attribute copied from a descriptor.
OSErr putDescEntry(std::vector<Node::Entry> &entries, AEKeyword key, const AEDesc *desc) {
  const Node *n = nodeOf(desc);
  if (!n) return errAENotAEDesc;
  putEntry(entries, key, Node(*n));
  return noErr;
}

// With count 3, index 0 or 4 appends, 2 replaces the second item, and -1 or 5 gives
// errAEIllegalIndex. Apple events are rejected, so their parameters cannot be changed through the
// list calls.
OSErr putItem(const AEDescList *list, long index, Node &&node) {
  Node *l = nodeOf(list);
  if (!l || (l->type != typeAEList && l->type != typeAERecord)) return errAEWrongDataType;
  long count = long(l->items.size());
  if (index < 0 || index > count + 1) return errAEIllegalIndex;
  if (index == 0 || index == count + 1)
    l->items.push_back({0, std::move(node)});
  else
    l->items[size_t(index - 1)].node = std::move(node);
  return noErr;
}

// Unlike putItem this accepts Apple events, so their parameters can be walked in order with their
// keywords. Index 0 is illegal here.
const Node::Entry *nthItem(const AEDescList *list, long index, OSErr *err) {
  Node *l = nodeOf(list);
  if (!l || (l->type != typeAEList && l->type != typeAERecord && l->type != typeAppleEvent)) {
    *err = errAEWrongDataType;
    return nullptr;
  }
  if (index < 1 || index > long(l->items.size())) {
    *err = errAEIllegalIndex;
    return nullptr;
  }
  *err = noErr;
  return &l->items[size_t(index - 1)];
}

// The list's item `index` coerced to `desired`, its keyword given when asked for.
OSErr coercedItem(const AEDescList *list, long index, DescType desired, AEKeyword *keyword,
                  std::optional<Node> *out) {
  OSErr err = noErr;
  const Node::Entry *e = nthItem(list, index, &err);
  if (!e) return err;
  *out = coerce(e->node, desired);
  if (!*out) return errAECoercionFail;
  if (keyword) *keyword = e->keyword;
  return noErr;
}

// Returns null for a descriptor that is not an Apple event, which callers turn into
// errAENotAppleEvent.
Node *eventNode(const AppleEvent *evt) {
  Node *n = nodeOf(evt);
  return n && n->type == typeAppleEvent ? n : nullptr;
}

// The event's parameter `key` coerced to `desired`; a parameter found counts as read, coerced or not.
OSErr coercedParam(const AppleEvent *event, AEKeyword key, DescType desired, std::optional<Node> *out) {
  Node *evt = eventNode(event);
  if (!evt) return errAENotAppleEvent;
  Node *p = entryNode(evt->items, key);
  if (!p) return errAEDescNotFound;
  // Because the lookup is recorded even when coercion then fails, a handler that only probes a
  // parameter still clears it from 'miss'.
  evt->readParams.push_back(key);
  *out = coerce(*p, desired);
  if (!*out) return errAECoercionFail;
  return noErr;
}

// Scans every 'optk' attribute and compares each four-byte item as a keyword, whatever the item's
// type; items of any other length are skipped.
bool isOptional(const Node &evt, AEKeyword key) {
  for (const auto &a : evt.attributes) {
    if (a.keyword != keyOptionalKeywordAttr) continue;
    for (const auto &item : a.node.items) {
      if (item.node.bytes.size() != 4) continue;
      AEKeyword k;
      std::memcpy(&k, item.node.bytes.data(), 4);
      if (k == key) return true;
    }
  }
  return false;
}

// The first required parameter that no handler has read, if any.
std::optional<AEKeyword> missedKeyword(const Node &evt) {
  // Parameters stay in the order they were first put, so "first" means the earliest parameter
  // inserted that is still unread.
  for (const auto &p : evt.items) {
    if (isOptional(evt, p.keyword)) continue;
    if (std::find(evt.readParams.begin(), evt.readParams.end(), p.keyword) == evt.readParams.end())
      return p.keyword;
  }
  return std::nullopt;
}

// Copies the value in native byte order, and readData returns it the same way.
Node typeNode(DescType type, OSType value) {
  Node n;
  n.type = type;
  n.bytes.resize(4);
  std::memcpy(n.bytes.data(), &value, 4);
  return n;
}

struct Handler {
  AEEventHandlerUPP proc;
  SRefCon refcon;
};

struct HandlerTables {
  std::mutex lock;
  // Keyed by class and ID; installing the same pair again replaces the earlier handler and refcon.
  std::map<std::pair<AEEventClass, AEEventID>, Handler> app;
  std::map<std::pair<AEEventClass, AEEventID>, Handler> sys;
};

HandlerTables &tables() {
  static HandlerTables *t = new HandlerTables;  // lives as long as the process
  return *t;
}

std::optional<Handler> lookup(std::map<std::pair<AEEventClass, AEEventID>, Handler> &table, AEEventClass c,
                              AEEventID id) {
  // Checked in this order: exact pair, class with any ID, any class with the ID, then both
  // wildcards. An 'odoc' event with only a class-wide handler installed finds that handler.
  for (auto key : {std::pair{c, id}, std::pair{c, typeWildCard}, std::pair{typeWildCard, id},
                   std::pair{typeWildCard, typeWildCard}}) {
    auto it = table.find(key);
    if (it != table.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

// ---- descriptors ----

void AEInitializeDesc(AEDesc *desc) {
  // Tolerates null so callers can reset a result before any check.
  if (!desc) return;
  desc->descriptorType = typeNull;
  desc->dataHandle = nullptr;
}

OSErr AECreateDesc(DescType typeCode, const void *dataPtr, Size dataSize, AEDesc *result) {
  if (!result) return paramErr;
  // Initialized first so that every error return leaves result as a null descriptor.
  AEInitializeDesc(result);
  Node n;
  OSErr err = makeNode(typeCode, dataPtr, dataSize, &n);
  if (err) return err;
  return wrap(std::move(n), result);
}

OSErr AEDuplicateDesc(const AEDesc *theAEDesc, AEDesc *result) {
  if (!theAEDesc || !result) return paramErr;
  AEInitializeDesc(result);
  const Node *n = nodeOf(theAEDesc);
  if (!n) return noErr;  // a null descriptor duplicates to a null descriptor
  return wrap(Node(*n), result);
}

OSErr AEDisposeDesc(AEDesc *theAEDesc) {
  if (!theAEDesc) return paramErr;
  // Deleting null does nothing, and the reset makes a second dispose harmless.
  delete theAEDesc->dataHandle;
  AEInitializeDesc(theAEDesc);
  return noErr;
}

Size AEGetDescDataSize(const AEDesc *theAEDesc) {
  const Node *n = nodeOf(theAEDesc);
  if (!n) return 0;
  Size size = 0;
  // Gives 0 for a null descriptor and for containers, and sizeof(FSSpec) for a file specification.
  readData(*n, nullptr, nullptr, 0, &size);
  return size;
}

OSErr AEGetDescData(const AEDesc *theAEDesc, void *dataPtr, Size maximumSize) {
  const Node *n = nodeOf(theAEDesc);
  if (!n) return errAENotAEDesc;
  return readData(*n, nullptr, dataPtr, maximumSize, nullptr);
}

// ---- lists ----

OSErr AECreateList([[maybe_unused]] const void *factoringPtr, [[maybe_unused]] Size factoredSize, Boolean isRecord,
                   AEDescList *resultList) {
  // The factoring arguments are ignored; the new list or record starts empty.
  if (!resultList) return paramErr;
  AEInitializeDesc(resultList);
  Node n;
  n.type = isRecord ? typeAERecord : typeAEList;
  return wrap(std::move(n), resultList);
}

OSErr AECountItems(const AEDescList *theAEDescList, long *theCount) {
  if (!theCount) return paramErr;
  *theCount = 0;
  const Node *l = nodeOf(theAEDescList);
  if (!l) return errAENotAEDesc;
  if (!isContainer(l->type)) return errAEWrongDataType;
  *theCount = long(l->items.size());
  return noErr;
}

OSErr AEPutPtr(AEDescList *theAEDescList, long index, DescType typeCode, const void *dataPtr, Size dataSize) {
  Node n;
  // The node is built before the target is checked, so a bad list is only reported when the data
  // itself is valid.
  OSErr err = makeNode(typeCode, dataPtr, dataSize, &n);
  if (err) return err;
  return putItem(theAEDescList, index, std::move(n));
}

OSErr AEPutDesc(AEDescList *theAEDescList, long index, const AEDesc *theAEDesc) {
  const Node *n = nodeOf(theAEDesc);
  if (!n) return errAENotAEDesc;
  // Stores a deep copy; the caller still owns and must dispose theAEDesc.
  return putItem(theAEDescList, index, Node(*n));
}

OSErr AEGetNthPtr(const AEDescList *theAEDescList, long index, DescType desiredType, AEKeyword *theAEKeyword,
                  DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize) {
  std::optional<Node> n;
  OSErr err = coercedItem(theAEDescList, index, desiredType, theAEKeyword, &n);
  if (err) return err;
  // n is a coerced copy, so typeCode reports the desired type.
  return readData(*n, typeCode, dataPtr, maximumSize, actualSize);
}

OSErr AEGetNthDesc(const AEDescList *theAEDescList, long index, DescType desiredType, AEKeyword *theAEKeyword,
                   AEDesc *result) {
  if (!result) return paramErr;
  AEInitializeDesc(result);
  std::optional<Node> n;
  OSErr err = coercedItem(theAEDescList, index, desiredType, theAEKeyword, &n);
  if (err) return err;
  // The caller owns the wrapped copy and must dispose it.
  return wrap(std::move(*n), result);
}

// ---- Apple events ----

OSErr AECreateAppleEvent(AEEventClass theAEEventClass, AEEventID theAEEventID, const AEAddressDesc *target,
                         SInt16 returnID, SInt32 transactionID, AppleEvent *result) {
  if (!result) return paramErr;
  AEInitializeDesc(result);
  Node n;
  n.type = typeAppleEvent;
  // Class and ID are stored as 'type' so that AEDispatchAppleEvent can read them back with
  // typeType.
  n.attributes.push_back({keyEventClassAttr, typeNode(typeType, theAEEventClass)});
  n.attributes.push_back({keyEventIDAttr, typeNode(typeType, theAEEventID)});
  // The target's node is copied, so the caller keeps its own address descriptor.
  if (target && target->dataHandle) n.attributes.push_back({keyAddressAttr, *target->dataHandle});
  static std::atomic<SInt32> nextReturnID{1};
  // Any value other than kAutoGenerateReturnID is stored as given, widened to SInt32.
  SInt32 rid = returnID == kAutoGenerateReturnID ? nextReturnID++ : returnID;
  Node r;
  r.type = typeSInt32;
  r.bytes.resize(4);
  std::memcpy(r.bytes.data(), &rid, 4);
  n.attributes.push_back({keyReturnIDAttr, r});
  // The copy keeps r's 'long' type and 4-byte size; only the bytes are replaced.
  Node t = r;
  std::memcpy(t.bytes.data(), &transactionID, 4);
  n.attributes.push_back({keyTransactionIDAttr, t});
  return wrap(std::move(n), result);
}

OSErr AEPutParamPtr(AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType typeCode, const void *dataPtr,
                    Size dataSize) {
  Node *evt = eventNode(theAppleEvent);
  if (!evt) return errAENotAppleEvent;
  // Putting the same keyword again replaces the earlier parameter in place.
  return putPtrEntry(evt->items, theAEKeyword, typeCode, dataPtr, dataSize);
}

OSErr AEPutParamDesc(AppleEvent *theAppleEvent, AEKeyword theAEKeyword, const AEDesc *theAEDesc) {
  Node *evt = eventNode(theAppleEvent);
  if (!evt) return errAENotAppleEvent;
  return putDescEntry(evt->items, theAEKeyword, theAEDesc);
}

OSErr AEGetParamDesc(const AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                     AEDesc *result) {
  if (!result) return paramErr;
  // Initialized before the lookup, so result is a null descriptor whenever an error is returned.
  AEInitializeDesc(result);
  std::optional<Node> n;
  OSErr err = coercedParam(theAppleEvent, theAEKeyword, desiredType, &n);
  if (err) return err;
  return wrap(std::move(*n), result);
}

OSErr AEGetParamPtr(const AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                    DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize) {
  std::optional<Node> n;
  OSErr err = coercedParam(theAppleEvent, theAEKeyword, desiredType, &n);
  if (err) return err;
  // Reading a parameter this way marks it read, exactly as AEGetParamDesc does.
  return readData(*n, typeCode, dataPtr, maximumSize, actualSize);
}

OSErr AEPutAttributePtr(AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType typeCode, const void *dataPtr,
                        Size dataSize) {
  Node *evt = eventNode(theAppleEvent);
  if (!evt) return errAENotAppleEvent;
  if (theAEKeyword == keyMissedKeywordAttr) return errAEWrongDataType;  // computed, never stored
  return putPtrEntry(evt->attributes, theAEKeyword, typeCode, dataPtr, dataSize);
}

OSErr AEPutAttributeDesc(AppleEvent *theAppleEvent, AEKeyword theAEKeyword, const AEDesc *theAEDesc) {
  Node *evt = eventNode(theAppleEvent);
  if (!evt) return errAENotAppleEvent;
  if (theAEKeyword == keyMissedKeywordAttr) return errAEWrongDataType;
  // Same rule as AEPutAttributePtr: a stored 'miss' would never be consulted.
  return putDescEntry(evt->attributes, theAEKeyword, theAEDesc);
}

OSErr AEGetAttributePtr(const AppleEvent *theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                        DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize) {
  Node *evt = eventNode(theAppleEvent);
  if (!evt) return errAENotAppleEvent;
  Node value;
  // Recomputed on each call from readParams, so it disappears once every required parameter has
  // been read.
  if (theAEKeyword == keyMissedKeywordAttr) {
    std::optional<AEKeyword> missed = missedKeyword(*evt);
    if (!missed) return errAEDescNotFound;
    value = typeNode(typeKeyword, *missed);
  } else {
    Node *a = entryNode(evt->attributes, theAEKeyword);
    if (!a) return errAEDescNotFound;
    value = *a;
  }
  // Reading attributes never marks anything as read.
  std::optional<Node> n = coerce(value, desiredType);
  if (!n) return errAECoercionFail;
  return readData(*n, typeCode, dataPtr, maximumSize, actualSize);
}

// ---- handlers ----

AEEventHandlerUPP NewAEEventHandlerUPP(AEEventHandlerProcPtr userRoutine) { return userRoutine; }

// Does nothing, because a UPP here is the plain function pointer.
void DisposeAEEventHandlerUPP(AEEventHandlerUPP) {}

OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                            SRefCon handlerRefcon, Boolean isSysHandler) {
  // A null handler is refused, so every table entry has a callable proc.
  if (!handler) return paramErr;
  HandlerTables &t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  (isSysHandler ? t.sys : t.app)[{theAEEventClass, theAEEventID}] = {handler, handlerRefcon};
  return noErr;
}

OSErr AERemoveEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                           Boolean isSysHandler) {
  HandlerTables &t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  auto &table = isSysHandler ? t.sys : t.app;
  auto it = table.find({theAEEventClass, theAEEventID});
  // A null handler removes whatever is installed for the pair; a non-null one must match the
  // installed proc.
  if (it == table.end() || (handler && it->second.proc != handler)) return errAEHandlerNotFound;
  table.erase(it);
  return noErr;
}

OSErr AEGetEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP *handler,
                        SRefCon *handlerRefcon, Boolean isSysHandler) {
  HandlerTables &t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  auto &table = isSysHandler ? t.sys : t.app;
  // Looks up the exact pair only, without the wildcard fallbacks that dispatch uses.
  auto it = table.find({theAEEventClass, theAEEventID});
  if (it == table.end()) return errAEHandlerNotFound;
  if (handler) *handler = it->second.proc;
  if (handlerRefcon) *handlerRefcon = it->second.refcon;
  return noErr;
}

OSErr AEDispatchAppleEvent(const AppleEvent *theAppleEvent, AppleEvent *reply) {
  Node *evt = eventNode(theAppleEvent);
  if (!evt) return errAENotAppleEvent;
  OSType cls = 0, id = 0;
  // Both attributes are read as 'type' into a 4-byte OSType. If either was replaced with data of
  // another type, coercion fails and that error is returned.
  OSErr err = AEGetAttributePtr(theAppleEvent, keyEventClassAttr, typeType, nullptr, &cls, 4, nullptr);
  if (!err) err = AEGetAttributePtr(theAppleEvent, keyEventIDAttr, typeType, nullptr, &id, 4, nullptr);
  if (err) return err;
  std::optional<Handler> h;
  {
    HandlerTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    // The application table wins: for example, a system handler for an exact pair loses to an
    // application handler installed for the wildcard pair.
    h = lookup(t.app, cls, id);
    if (!h) h = lookup(t.sys, cls, id);
  }
  if (!h) return errAEEventNotHandled;
  // The handler's status is returned unchanged; dispatch itself never checks the 'miss' attribute.
  return h->proc(theAppleEvent, reply, h->refcon);  // called without the lock: a handler may install others
}
