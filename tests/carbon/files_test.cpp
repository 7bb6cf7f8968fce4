// File specifications and aliases over POSIX paths: every path the system accepts round-trips unchanged,
// whatever its length or its bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac_files.h"
#include "qt_movies.h"

namespace {

// Removes a tree of any depth through directory descriptors (full paths may be longer than PATH_MAX).
void removeTree(int parentFd, const char *name) {
  // O_NOFOLLOW makes a symbolic link fail as a folder, so a link, like a file, is removed by the
  // else branch and never followed out of the tree.
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR *d = fdopendir(fd);
    // All names are gathered before anything is removed, so readdir never walks a folder that is
    // changing under it; fdopendir owns fd from here on, and closedir closes it.
    std::vector<std::string> entries;
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) entries.push_back(e->d_name);
    }
    // Children are opened relative to this folder's descriptor, so no full path is ever built;
    // depth is bounded only by the recursion.
    for (const std::string &e : entries) removeTree(dirfd(d), e.c_str());
    closedir(d);
    // The folder itself goes only after its content, since AT_REMOVEDIR needs it empty.
    unlinkat(parentFd, name, AT_REMOVEDIR);
  } else {
    unlinkat(parentFd, name, 0);
  }
}

// Makes nested folders below base, one call per folder, and returns the deepest one's path.
std::string makeDeepFolders(const std::string &base, const std::string &folderName, int depth) {
  // Each step uses mkdirat and then openat relative to the previous folder and closes the old
  // descriptor, so no call ever passes more than one name.
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = base;
  for (int i = 0; i < depth; i++) {
    EXPECT_EQ(0, mkdirat(fd, folderName.c_str(), 0755));
    int next = openat(fd, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    // The returned path grows by one slash and name per level, e.g. 3 levels of 200 bytes add 603
    // bytes to base.
    path += "/" + folderName;
  }
  close(fd);
  return path;
}

// FilesTest gives each test a fresh mkdtemp folder holding a subfolder named folder, an empty
// plain.dv and an empty file named odd_; TearDown removes the whole tree.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorvan-files-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // mkdtemp writes the chosen name into tmpl in place, so base_ gets the real folder.
    base_ = tmpl;
    ASSERT_EQ(0, mkdir((base_ + "/folder").c_str(), 0755));
    touch(base_ + "/plain.dv");
    // odd_ is set by its member initializer before SetUp runs, so it can be used here.
    touch(base_ + "/" + odd_);
  }
  void TearDown() override { removeTree(AT_FDCWD, base_.c_str()); }
  static void touch(const std::string &path) {
    // Without O_TRUNC this only creates an empty file; an existing one is left as it is.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }

  std::string base_;
  // Blanks, both quotes, a dollar, a backslash, UTF-8 and bytes that are not UTF-8 at all.
  const std::string odd_ = "it's a \"quoted\" $HOME \\ file \xC3\xA9\xE2\x82\xAC \xFF\xFE.dv";
};

struct PathCase {
  const char *what;
  std::string path;      // below the test's folder
  // status is what NativePathNameToFSSpec must return; expected is empty where the status is
  // neither noErr nor fnfErr, because those cases skip the path checks.
  OSErr status;
  std::string expected;  // full path back from the file specification, below the test's folder
};

TEST_F(FilesTest, PathsRoundTripOrFailWithTheirStatus) {
  // substr drops base_ and its slash, leaving a relative path of 3 × 201 − 1 = 602 bytes whose
  // every single name stays within 255.
  std::string longFolder = makeDeepFolders(base_, std::string(200, 'L'), 3).substr(base_.size() + 1);
  // Far beyond PATH_MAX: 30 folders of 250 bytes.
  std::string deepFolder = makeDeepFolders(base_ + "/folder", std::string(250, 'D'), 30).substr(base_.size() + 1);
  ASSERT_GT(deepFolder.size(), size_t(PATH_MAX));
  std::string missingOdd = "folder/" + odd_ + " (new)";

  // The repeated-slash case expects folder/new.dv, so the file specification comes back without
  // the empty and dot components.
  const std::vector<PathCase> cases = {
      {"existing file", "plain.dv", noErr, "plain.dv"},
      {"existing folder", "folder", noErr, "folder"},
      {"missing file in an existing folder", "folder/new.dv", fnfErr, "folder/new.dv"},
      {"existing file with odd bytes", odd_, noErr, odd_},
      {"missing file with odd bytes", missingOdd, fnfErr, missingOdd},
      {"beyond 255 bytes", longFolder + "/out put.dv", fnfErr, longFolder + "/out put.dv"},
      {"beyond PATH_MAX", deepFolder + "/out.dv", fnfErr, deepFolder + "/out.dv"},
      {"repeated slashes and dot folders", ".//folder/./new.dv", fnfErr, "folder/new.dv"},
      {"missing folder", "nowhere/new.dv", dirNFErr, ""},
      {"file used as a folder", "plain.dv/new.dv", dirNFErr, ""},
      {"trailing slash", "folder/", bdNamErr, ""},
      {"dot leaf", "folder/.", bdNamErr, ""},
      {"dot-dot leaf", "folder/..", bdNamErr, ""},
      {"name longer than 255 bytes", "folder/" + std::string(256, 'n'), bdNamErr, ""},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = base_ + "/" + c.path;
    FSSpec spec;
    EXPECT_EQ(c.status, NativePathNameToFSSpec(path.c_str(), &spec, kFullNativePath));
    // Only noErr and fnfErr leave a file specification to check, missing files included.
    if (c.status != noErr && c.status != fnfErr) continue;
    std::string expected = base_ + "/" + c.expected;
    EXPECT_EQ(expected, FSSpecPath(&spec));
    // The buffer has exactly room for the path and its terminating zero.
    std::vector<char> back(expected.size() + 1, 'x');
    ASSERT_EQ(noErr, FSSpecToNativePathName(&spec, back.data(), long(back.size()), kFullNativePath));
    EXPECT_EQ(expected, std::string(back.data()));
    // One byte short leaves no room for the zero, and the call must then refuse with bdNamErr.
    EXPECT_EQ(bdNamErr, FSSpecToNativePathName(&spec, back.data(), long(expected.size()), kFullNativePath));
  }
}

TEST_F(FilesTest, EmptyOrMissingPathIsRefused) {
  FSSpec spec;
  EXPECT_EQ(bdNamErr, NativePathNameToFSSpec("", &spec, 0));
  EXPECT_EQ(paramErr, NativePathNameToFSSpec(nullptr, &spec, 0));
  // "/" has no leaf name, so it is refused like the empty string.
  EXPECT_EQ(bdNamErr, NativePathNameToFSSpec("/", &spec, 0));
}

TEST_F(FilesTest, RelativePathIsTakenAgainstTheCurrentFolder) {
  // get_current_dir_name returns malloc'd memory, which is freed once the old folder is restored.
  char *old = get_current_dir_name();
  ASSERT_EQ(0, chdir((base_ + "/folder").c_str()));
  FSSpec spec;
  // All three calls are made between the two chdir calls, so every relative path resolves against
  // base_/folder.
  OSErr err = NativePathNameToFSSpec("../plain.dv", &spec, 0);
  OSErr errNew = NativePathNameToFSSpec("new file.dv", nullptr, 0);
  FSSpec specNew;
  OSErr errNew2 = NativePathNameToFSSpec("new file.dv", &specNew, 0);
  ASSERT_EQ(0, chdir(old));
  std::free(old);

  EXPECT_EQ(noErr, err);
  // A ".." inside the path is kept as given, not folded away.
  EXPECT_EQ(base_ + "/folder/../plain.dv", FSSpecPath(&spec));
  EXPECT_EQ(paramErr, errNew);
  EXPECT_EQ(fnfErr, errNew2);
  // Even with fnfErr, the missing file's specification is split into its parent folder and its
  // name.
  EXPECT_EQ(base_ + "/folder", specNew.parentPath);
  EXPECT_EQ("new file.dv", specNew.name);
}

TEST_F(FilesTest, RootFolderFiles) {
  FSSpec spec;
  EXPECT_EQ(noErr, NativePathNameToFSSpec("/tmp", &spec, 0));
  // A file directly under the root gets "/" as its parent, and its full path has no doubled slash.
  EXPECT_EQ("/", spec.parentPath);
  EXPECT_EQ("/tmp", FSSpecPath(&spec));
}

TEST_F(FilesTest, AliasesGiveBackTheirTargetEvenBeforeItExists) {
  // 20 levels of 250 bytes put the deep targets about 5020 bytes below base_.
  std::string deep = makeDeepFolders(base_, std::string(250, 'A'), 20);
  const std::vector<std::string> targets = {base_ + "/plain.dv", base_ + "/folder/" + odd_ + " not yet",
                                            deep + "/not yet.dv", "/tmp"};
  for (const std::string &t : targets) {
    SCOPED_TRACE(t);
    FSSpec spec;
    OSErr err = NativePathNameToFSSpec(t.c_str(), &spec, 0);
    ASSERT_TRUE(err == noErr || err == fnfErr);

    AliasHandle made[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(noErr, NewAlias(nullptr, &spec, &made[0]));
    ASSERT_EQ(noErr, NewAliasMinimal(&spec, &made[1]));
    ASSERT_EQ(noErr, QTNewAlias(&spec, &made[2], true));
    for (AliasHandle alias : made) {
      FSSpec back;
      // changed starts true, so the check proves that ResolveAlias writes false.
      Boolean changed = true;
      ASSERT_EQ(noErr, ResolveAlias(nullptr, alias, &back, &changed));
      EXPECT_FALSE(changed);
      EXPECT_EQ(spec.parentPath, back.parentPath);
      EXPECT_EQ(spec.name, back.name);
      DisposeHandle(alias);
    }
  }
}

TEST_F(FilesTest, AliasErrors) {
  FSSpec empty{};
  // The alias starts as a non-null value, so the check proves a failing NewAliasMinimal sets it to
  // null.
  AliasHandle alias = reinterpret_cast<AliasHandle>(1);
  EXPECT_EQ(paramErr, NewAliasMinimal(&empty, &alias));
  EXPECT_EQ(nullptr, alias);
  EXPECT_EQ(paramErr, NewAliasMinimal(nullptr, &alias));

  // A handle that holds something else is no alias.
  Handle notAlias = nullptr;
  // PtrToHand copies the six path bytes, without a terminating zero, into a new handle; a handle
  // of bare path bytes must not resolve as an alias.
  ASSERT_EQ(noErr, PtrToHand("/tmp/x", &notAlias, 6));
  FSSpec back;
  EXPECT_EQ(paramErr, ResolveAlias(nullptr, notAlias, &back, nullptr));
  EXPECT_EQ(paramErr, ResolveAlias(nullptr, nullptr, &back, nullptr));
  DisposeHandle(notAlias);
}

}  // namespace
