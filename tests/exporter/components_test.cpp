// Finding, opening and closing the DV movie exporter through the Component Manager.
#include <gtest/gtest.h>

#include "qt_components.h"
#include "qt_export.h"

namespace {

// A description to search for, and whether the registry should hold a component matching it.
struct FindCase {
  const char *name;
  ComponentDescription looking;
  bool found;
};

// Makes gtest print each case by its name instead of its raw bytes.
void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

class FindExporter : public ::testing::TestWithParam<FindCase> {};

// Searching from null returns the first match, and searching again from that match must return
// null, so each found description matches exactly one component.
TEST_P(FindExporter, MatchesByTypeSubtypeManufacturerAndFlags) {
  ComponentDescription d = GetParam().looking;
  Component c = FindNextComponent(nullptr, &d);
  EXPECT_EQ(c != nullptr, GetParam().found);
  if (c) {
    EXPECT_EQ(FindNextComponent(c, &d), nullptr) << "one DV exporter is registered";
  }
}

// Fields are type, subtype, manufacturer, flags and flag mask; a zero type, subtype or
// manufacturer matches anything, and flags are compared only under the mask, so flag 0x0001 fails
// under mask 0x0001 but passes under mask 0.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, FindExporter,
    ::testing::Values(
        FindCase{"exact", {FOUR_CC("spit"), FOUR_CC("dvc!"), FOUR_CC("appl"), 0x8000, 0x8000}, true},
        FindCase{"wildcards", {0, 0, 0, 0, 0}, true},
        FindCase{"typeOnly", {FOUR_CC("spit"), 0, 0, 0, 0}, true},
        FindCase{"otherSubtype", {FOUR_CC("spit"), FOUR_CC("MooV"), FOUR_CC("appl"), 0, 0}, false},
        FindCase{"otherManufacturer", {FOUR_CC("spit"), FOUR_CC("dvc!"), FOUR_CC("zorv"), 0, 0}, false},
        FindCase{"otherType", {FOUR_CC("imdc"), 0, 0, 0, 0}, false},
        FindCase{"flagNotSet", {FOUR_CC("spit"), 0, 0, 0x0001, 0x0001}, false},
        FindCase{"flagIgnoredByMask", {FOUR_CC("spit"), 0, 0, 0x0001, 0}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Opening null gives null, and two opens of the same component give two distinct instances, so
// closing one must leave the other usable.
TEST(Components, OpenAndCloseGuardTheirInstances) {
  ComponentDescription d{FOUR_CC("spit"), FOUR_CC("dvc!"), FOUR_CC("appl"), 0x8000, 0x8000};
  Component c = FindNextComponent(nullptr, &d);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(OpenComponent(nullptr), nullptr);

  ComponentInstance a = OpenComponent(c), b = OpenComponent(c);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(CloseComponent(a), noErr);
  // A closed instance is no longer accepted, by Close or by the exporter's calls; the other one still is.
  EXPECT_EQ(CloseComponent(a), badComponentInstance);
  EXPECT_EQ(MovieExportFromProceduresToDataRef(a, nullptr, FOUR_CC("alis")), badComponentInstance);
  // The first source added to the still-open instance b is numbered track 1, showing that closing
  // a left b's state untouched.
  long track = 0;
  EXPECT_EQ(MovieExportAddDataSource(b, FOUR_CC("vide"), 30000, &track, nullptr,
                                     [](void *, MovieExportGetDataParams *) -> OSErr { return eofErr; }, nullptr),
            noErr);
  EXPECT_EQ(track, 1);
  EXPECT_EQ(CloseComponent(b), noErr);
  // A null instance is reported as a bad instance, like one already closed.
  EXPECT_EQ(CloseComponent(nullptr), badComponentInstance);
}

// Adding a source needs a data procedure, a 'vide' or 'soun' type and at most one video source;
// anything else gives paramErr and a null instance gives badComponentInstance, and accepted
// sources get distinct positive track numbers.
TEST(Components, DataSourcesAreCheckedAndNumbered) {
  ComponentDescription d{FOUR_CC("spit"), FOUR_CC("dvc!"), FOUR_CC("appl"), 0x8000, 0x8000};
  ComponentInstance ci = OpenComponent(FindNextComponent(nullptr, &d));
  auto data = [](void *, MovieExportGetDataParams *) -> OSErr { return eofErr; };
  long video = 0, sound = 0, other = 0;
  EXPECT_EQ(MovieExportAddDataSource(ci, FOUR_CC("vide"), 30000, &video, nullptr, nullptr, nullptr), paramErr);
  EXPECT_EQ(MovieExportAddDataSource(ci, FOUR_CC("text"), 600, &other, nullptr, data, nullptr), paramErr);
  EXPECT_EQ(MovieExportAddDataSource(ci, FOUR_CC("vide"), 30000, &video, nullptr, data, nullptr), noErr);
  EXPECT_EQ(MovieExportAddDataSource(ci, FOUR_CC("soun"), 48000, &sound, nullptr, data, nullptr), noErr);
  // The third parameter differs here, yet the second video source is still refused.
  EXPECT_EQ(MovieExportAddDataSource(ci, FOUR_CC("vide"), 25, &other, nullptr, data, nullptr), paramErr)
      << "one video source";
  EXPECT_NE(video, sound);
  EXPECT_GT(video, 0);
  EXPECT_GT(sound, 0);
  EXPECT_EQ(MovieExportAddDataSource(nullptr, FOUR_CC("soun"), 48000, &sound, nullptr, data, nullptr),
            badComponentInstance);
  CloseComponent(ci);
}

// The export is refused with paramErr before any frame when there is no video source, when the
// data reference type is not 'alis', or when the reference is null.
TEST(Components, ExportNeedsAVideoSourceAndAnAlias) {
  ComponentDescription d{FOUR_CC("spit"), FOUR_CC("dvc!"), FOUR_CC("appl"), 0x8000, 0x8000};
  ComponentInstance ci = OpenComponent(FindNextComponent(nullptr, &d));
  Handle alias = NewHandleClear(16);
  EXPECT_EQ(MovieExportFromProceduresToDataRef(ci, alias, FOUR_CC("alis")), paramErr) << "no video source";
  long track;
  auto data = [](void *, MovieExportGetDataParams *) -> OSErr { return eofErr; };
  ASSERT_EQ(MovieExportAddDataSource(ci, FOUR_CC("vide"), 30000, &track, nullptr, data, nullptr), noErr);
  EXPECT_EQ(MovieExportFromProceduresToDataRef(ci, alias, FOUR_CC("url ")), paramErr);
  EXPECT_EQ(MovieExportFromProceduresToDataRef(ci, nullptr, FOUR_CC("alis")), paramErr);
  DisposeHandle(alias);
  CloseComponent(ci);
}

}  // namespace
