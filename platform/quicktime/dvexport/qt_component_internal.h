// What the Component Manager stand-in and the components it registers share: the registered component
// records and the base of every open instance.
#pragma once

#include "qt_types.h"

// A registered component: its description and how an instance of it is made.
struct ComponentRecord {
  ComponentDescription description;
  ComponentInstance (*open)(Component self);  // null when the instance cannot be had
};

// Every open instance derives from this record; CloseComponent deletes it through the virtual destructor.
struct ComponentInstanceRecord {
  explicit ComponentInstanceRecord(Component c) : component(c) {}
  virtual ~ComponentInstanceRecord() = default;
  ComponentInstanceRecord(const ComponentInstanceRecord &) = delete;
  ComponentInstanceRecord &operator=(const ComponentInstanceRecord &) = delete;

  Component component;  // what it is an instance of
};

// Registers an instance made by a component's open function, so that calls can tell it from a stale or
// foreign pointer. Returns the instance.
ComponentInstance RegisterComponentInstance(ComponentInstanceRecord *instance);

// True while ci is an open instance of component c (not yet closed).
bool ComponentInstanceIsOpenOf(ComponentInstance ci, Component c);

// The registered DV movie exporter ('spit', 'dvc!', 'appl').
Component DVMovieExporterComponent();
ComponentInstance OpenDVMovieExporter(Component self);
