// What the movie services' suites share: the generated inputs' paths, whole files read and written, and a
// fixture with the movie toolkit entered and a temporary folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qt_movies.h"

using Bytes = std::vector<uint8_t>;

inline std::string fixture(const std::string &name) { return std::string(ZORVAN_FIXTURE_DIR) + "/" + name; }

inline Bytes readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// The movie toolkit entered and a folder made afresh in /tmp, removed with everything in it after the test.
class MovieFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterMovies();
    char tmpl[] = "/tmp/zorvan-movies-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string &name) const { return dir + "/" + name; }

  std::string dir;
};
