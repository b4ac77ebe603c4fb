#include "zelk/files/outgoing_file.hpp"

#include <gtest/gtest.h>

#include "zelk/files/testing/scratch_dir.hpp"

namespace zelk::files {
namespace {

using testing::ScratchDir;

// Reads the whole file through read_chunk from offset 0, as the send task does.
std::vector<std::size_t> chunk_sizes(const OutgoingFile& file, std::string* content) {
  std::vector<std::size_t> sizes;
  std::uint64_t offset = 0;
  for (;;) {
    auto chunk = read_chunk(file, offset);
    EXPECT_TRUE(chunk) << chunk.error().message();
    if (!chunk || !*chunk) break;
    EXPECT_EQ((*chunk)->offset, offset);
    EXPECT_EQ((*chunk)->transfer_id, file.transfer_id);
    content->append((*chunk)->data.begin(), (*chunk)->data.end());
    sizes.push_back((*chunk)->data.size());
    offset += (*chunk)->data.size();
  }
  return sizes;
}

TEST(OutgoingFile, OffersNameSizeDigestAndAContentId) {
  ScratchDir tmp;
  testing::write_file(tmp / "report.pdf", "abc");
  auto file = open_outgoing_file(tmp / "report.pdf");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->name, "report.pdf");
  EXPECT_EQ(file->size, 3u);
  EXPECT_EQ(file->transfer_id, "ba7816bf8f01cfea");  // first 8 bytes of SHA-256("abc")
  auto offer = file->offer();
  EXPECT_EQ(offer.transfer_id, file->transfer_id);
  EXPECT_EQ(hex_string(offer.sha256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  testing::write_file(tmp / "copy.bin", "abc");
  EXPECT_EQ(open_outgoing_file(tmp / "copy.bin")->transfer_id, file->transfer_id);
}

TEST(OutgoingFile, ReadsInBlocksToTheEnd) {
  ScratchDir tmp;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {kBlockSize, {kBlockSize}},
      {kBlockSize + 1, {kBlockSize, 1}},
  };
  for (const auto& c : cases) {
    auto content = testing::pattern(c.size);
    testing::write_file(tmp / "f", content);
    auto file = open_outgoing_file(tmp / "f");
    ASSERT_TRUE(file);
    std::string read;
    EXPECT_EQ(chunk_sizes(*file, &read), c.chunks) << c.size;
    EXPECT_EQ(read, content);
    for (std::uint64_t past : {std::uint64_t{c.size}, std::uint64_t{c.size} + 1, UINT64_MAX}) {
      auto none = read_chunk(*file, past);
      ASSERT_TRUE(none);
      EXPECT_EQ(*none, std::nullopt) << past;
    }
  }
}

// A sender on a slow link asks for shorter chunks; never for longer ones
// than the receiver's bound, nor for none at all.
TEST(OutgoingFile, ChunkLengthHonoursWhatTheSenderAsksWithinTheBlockSize) {
  ScratchDir tmp;
  testing::write_file(tmp / "f", testing::pattern(kBlockSize + 100));
  auto file = open_outgoing_file(tmp / "f");
  ASSERT_TRUE(file);
  struct Case {
    std::uint64_t offset;
    std::size_t at_most;
    std::size_t want;
  };
  for (const Case& c : {Case{0, 8192, 8192}, Case{0, kBlockSize * 4, kBlockSize}, Case{0, 0, 1},
                        Case{kBlockSize, 8192, 100}, Case{kBlockSize + 100, 8192, 0}}) {
    EXPECT_EQ(chunk_len(*file, c.offset, c.at_most), c.want) << c.offset << " " << c.at_most;
  }
}

TEST(OutgoingFile, FileThatShrinksWhileSendingFailsInsteadOfEndingEarly) {
  ScratchDir tmp;
  testing::write_file(tmp / "f", testing::pattern(kBlockSize + 10));
  auto file = open_outgoing_file(tmp / "f");
  ASSERT_TRUE(file);
  std::filesystem::resize_file(tmp / "f", 100);
  auto chunk = read_chunk(*file, 0);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind, TransferError::Kind::Io);
  EXPECT_TRUE(chunk.error().message().starts_with("i/o error: "));
}

// A frame laid out around data read in place must carry the very bytes the
// message codec would have written.
TEST(OutgoingFile, ChunkHeadIsTheEncodedChunkUpToItsData) {
  struct Case {
    std::string id;
    std::uint64_t offset;
    std::size_t len;
  };
  const Case cases[] = {
      {"0123456789abcdef", 0, kBlockSize},           // the first chunk: no offset field
      {"0123456789abcdef", 262'144, 75'712},          // a short last chunk
      {"0123456789abcdef", std::uint64_t{1} << 40, 1},  // offsets past 4 GiB
      {"", 5, 127},                                    // lengths either side of one varint byte
      {"t", 1, 128},
  };
  for (const auto& c : cases) {
    net::FileChunk chunk{c.id, c.offset, net::Bytes(c.len, 0xab)};
    const net::Bytes whole = net::encode_file_msg(net::FileMsg{chunk});
    net::Bytes laid_out = chunk_head(c.id, c.offset, c.len);
    laid_out.insert(laid_out.end(), chunk.data.begin(), chunk.data.end());
    EXPECT_EQ(laid_out, whole) << c.id << " " << c.offset << " " << c.len;
  }
}

TEST(OutgoingFile, OpenFailures) {
  ScratchDir tmp;
  auto missing = open_outgoing_file(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "i/o error: No such file or directory");
  auto dir = open_outgoing_file(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, TransferError::Kind::Io);

  testing::write_file(tmp / "bad\xff.bin", "x");  // a name that is not text
  auto unnamed = open_outgoing_file(tmp / "bad\xff.bin");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().kind, TransferError::Kind::NoName);
}

}  // namespace
}  // namespace zelk::files
