/*
 * Builds real files, links and special nodes in a temporary folder and checks what
 * read_regular_file makes of each. The first test covers the results that are not errors: the
 * bytes, or nullopt for no file. The second runs a table of refusals and compares the whole error
 * text, so rewording a message breaks it.
 */
#include "common/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/testing/files.h"

namespace orvena {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

TEST(ReadRegularFile, GivesTheBytesOrNothingForNoFile) {
  TemporaryFolder folder;
  std::ofstream(folder.path() / "print.json", std::ios::binary) << "{\"a\":1}\n";
  fs::create_symlink("print.json", folder.path() / "link.json");
  // A link whose target is missing counts as no file, not as an error.
  fs::create_symlink("missing.json", folder.path() / "dangling.json");

  EXPECT_EQ(read_regular_file(folder.path() / "print.json").value(), "{\"a\":1}\n");
  EXPECT_EQ(read_regular_file(folder.path() / "link.json").value(), "{\"a\":1}\n");
  EXPECT_EQ(read_regular_file(folder.path() / "missing.json").value(), std::nullopt);
  EXPECT_EQ(read_regular_file(folder.path() / "dangling.json").value(), std::nullopt);
  // The unnamed stream creates the file and closes it at once. An empty file gives an empty
  // string, which must stay distinct from nullopt.
  std::ofstream(folder.path() / "empty.json");
  EXPECT_EQ(read_regular_file(folder.path() / "empty.json").value(), "");
}

// Whatever else is planted at the path is an error, at once: nothing throws,
// and a FIFO without a writer does not hold the reader (an open that waited
// would hang this test).
TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  TemporaryFolder folder;
  const fs::path base = folder.path();
  fs::create_directory(base / "folder.json");
  ASSERT_EQ(::mkfifo((base / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", base / "device.json");
  // The link names itself, so following it fails with ELOOP, whose system text the table expects.
  fs::create_symlink("loop.json", base / "loop.json");
  // A regular file standing where a folder is needed: "file/print.json" fails with ENOTDIR, which
  // must not pass for a missing file.
  std::ofstream(base / "file") << "x";
  std::ofstream(base / "large.json") << std::string(1025, ' ');
  const struct {
    const char* name;
    fs::path path;
    std::size_t max_bytes;
    const char* error;
  } cases[] = {
      {"a folder", base / "folder.json", kMaxKeptFileBytes, "not a regular file"},
      {"a FIFO", base / "fifo.json", kMaxKeptFileBytes, "not a regular file"},
      {"a device", base / "device.json", kMaxKeptFileBytes, "not a regular file"},
      {"a link to itself", base / "loop.json", kMaxKeptFileBytes, "Too many levels of symbolic links"},
      {"below a file", base / "file/print.json", kMaxKeptFileBytes, "Not a directory"},
      {"too large", base / "large.json", 1024, "larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_regular_file(c.path, c.max_bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), "cannot read " + c.path.string() + ": " + c.error);
  }
  // The limit is inclusive: these 1025 bytes are refused at 1024 and read at 1025.
  EXPECT_EQ(read_regular_file(base / "large.json", 1025).value(), std::string(1025, ' '));
}

}  // namespace
}  // namespace orvena
