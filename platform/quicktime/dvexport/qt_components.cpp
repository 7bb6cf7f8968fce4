// Component Manager stand-in: a fixed table of registered components, and the set of open instances.
#include <mutex>
#include <unordered_set>

#include "qt_component_internal.h"
#include "qt_components.h"

namespace {

// The registered components, in search order.
ComponentRecord gComponents[] = {
    {{MovieExportType, kQTFileTypeDVC, kAppleManufacturer, canMovieExportFromProcedures, 0}, OpenDVMovieExporter},
};
constexpr size_t kComponentCount = sizeof(gComponents) / sizeof(gComponents[0]);

// The instances handed out by RegisterComponentInstance and not yet closed. The lock serializes
// registering, checking and closing across threads.
struct OpenInstances {
  std::mutex lock;
  std::unordered_set<ComponentInstance> live;
};

OpenInstances &openInstances() {
  // Never destroyed, so the set stays usable even while other static objects are being destroyed.
  static OpenInstances *instances = new OpenInstances;  // kept to the end of the process
  return *instances;
}

// A zero type, subtype or manufacturer in the search description matches any value, and flags are
// compared only under the mask. Example: {MovieExportType, 0, 0, 0, 0} finds the DV exporter.
bool matches(const ComponentDescription &registered, const ComponentDescription &looking) {
  if (looking.componentType && looking.componentType != registered.componentType) return false;
  if (looking.componentSubType && looking.componentSubType != registered.componentSubType) return false;
  if (looking.componentManufacturer && looking.componentManufacturer != registered.componentManufacturer)
    return false;
  return (registered.componentFlags & looking.componentFlagsMask) ==
         (looking.componentFlags & looking.componentFlagsMask);
}

// Index of a registered component, or -1 for a pointer that is none of them.
long indexOf(Component c) {
  for (size_t i = 0; i < kComponentCount; i++)
    if (c == &gComponents[i]) return long(i);
  return -1;
}

}  // namespace

Component DVMovieExporterComponent() { return &gComponents[0]; }

// The search resumes after aComponent when one is given. A pointer that is not in the table yields
// null; the search does not start over.
Component FindNextComponent(Component aComponent, ComponentDescription *looking) {
  size_t start = 0;
  if (aComponent) {
    long i = indexOf(aComponent);
    if (i < 0) return nullptr;
    start = size_t(i) + 1;
  }
  // A null description acts as all zeros, which matches every component because the mask is zero.
  ComponentDescription any{};
  const ComponentDescription &want = looking ? *looking : any;
  for (size_t i = start; i < kComponentCount; i++)
    if (matches(gComponents[i].description, want)) return &gComponents[i];
  return nullptr;
}

ComponentInstance OpenComponent(Component aComponent) {
  long i = indexOf(aComponent);
  if (i < 0) return nullptr;
  // The open function makes and registers the instance; a null from it passes straight through.
  return gComponents[i].open(aComponent);
}

ComponentInstance RegisterComponentInstance(ComponentInstanceRecord *instance) {
  ComponentInstance ci = instance;
  OpenInstances &open = openInstances();
  std::lock_guard<std::mutex> hold(open.lock);
  open.live.insert(ci);
  return ci;
}

bool ComponentInstanceIsOpenOf(ComponentInstance ci, Component c) {
  if (!ci) return false;
  OpenInstances &open = openInstances();
  std::lock_guard<std::mutex> hold(open.lock);
  // An unknown or closed pointer is refused before it is dereferenced, so ci->component is read
  // only for live instances.
  if (!open.live.count(ci)) return false;
  return ci->component == c;
}

OSErr CloseComponent(ComponentInstance aComponentInstance) {
  if (!aComponentInstance) return badComponentInstance;
  OpenInstances &open = openInstances();
  {
    std::lock_guard<std::mutex> hold(open.lock);
    // A second close of the same instance finds nothing to erase and returns badComponentInstance
    // instead of deleting twice.
    if (!open.live.erase(aComponentInstance)) return badComponentInstance;
  }
  // Deleted outside the lock; the virtual destructor runs the derived instance's cleanup.
  delete aComponentInstance;
  return noErr;
}
