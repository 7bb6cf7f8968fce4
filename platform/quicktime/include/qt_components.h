// Component Manager stand-in: the registered components (the DV movie exporter among them), found by
// description and opened as instances.
#pragma once

#include "qt_types.h"

// The first registered component after aComponent (null: from the start) that matches looking: a zero type,
// subtype or manufacturer matches any; flags are compared under componentFlagsMask. Null when none matches.
Component FindNextComponent(Component aComponent, ComponentDescription *looking);
// Null for a null component.
ComponentInstance OpenComponent(Component aComponent);
OSErr CloseComponent(ComponentInstance aComponentInstance);
