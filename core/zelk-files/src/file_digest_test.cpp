/*
 * Tests hash_file against fixed known digests and against a one-shot libsodium SHA-256. The
 * one-shot cases use content of exactly one block and of two blocks plus a byte. Further tests
 * cover the errors for a missing path, a directory and a FIFO, and the text hex_string makes.
 */
#include "zelk/files/file_digest.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sodium.h>

#include "zelk/files/testing/scratch_dir.hpp"

namespace zelk::files {
namespace {

using testing::ScratchDir;

TEST(FileDigest, HashesWholeFilesAcrossBlockBoundaries) {
  ScratchDir tmp;
  struct Case {
    std::string content;
    const char* sha256;  // null: compare with a one-shot hash of the content
  };
  // kBlockSize makes the read loop end exactly on a block boundary; 2 * kBlockSize + 1 leaves a
  // one-byte last block after two full ones.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {testing::pattern(kBlockSize), nullptr},
      {testing::pattern(2 * kBlockSize + 1), nullptr},
  };
  for (const auto& c : cases) {
    // Every case reuses one path; write_file truncates, so no earlier content survives into the
    // next case.
    auto path = tmp / "f";
    testing::write_file(path, c.content);
    auto digest = hash_file(path);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(digest->size, c.content.size());
    std::string expected;
    if (c.sha256) {
      expected = c.sha256;
    } else {
      Sha256 oneshot;
      crypto_hash_sha256(oneshot.data(), reinterpret_cast<const unsigned char*>(c.content.data()), c.content.size());
      expected = hex_string(oneshot);
    }
    EXPECT_EQ(hex_string(digest->sha256), expected) << c.content.size();
  }
}

TEST(FileDigest, ReportsWhatCannotBeHashed) {
  ScratchDir tmp;
  EXPECT_EQ(hash_file(tmp / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(hash_file(tmp.path()).error(), std::errc::is_a_directory);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // The open uses O_NONBLOCK, so it returns at once even with no writer; the FIFO is then refused
  // as not a regular file.
  EXPECT_FALSE(hash_file(tmp / "fifo"));  // and does not wait for a writer
}

TEST(FileDigest, HexString) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_string(bytes), "000fa0ff");
  EXPECT_EQ(hex_string({}), "");
}

}  // namespace
}  // namespace zelk::files
