/*
 * Tests the receiving side on a private scratch folder. Chunks come from a real OutgoingFile or
 * are built by offer_for and chunk_of, are written with write_chunk, and are finished with
 * finish_receive. The cases cover chunk order and repeats, resuming from a leftover ".part", the
 * digest check, bounds on chunk offsets, numbering instead of replacing, hostile and long names,
 * and planted symlinks. downloads() lies three folders below the scratch folder, so
 * open_incoming_file has to create them.
 */
#include "zelk/files/incoming_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sodium.h>

#include "zelk/files/testing/scratch_dir.hpp"
#include "zelk/files/file_digest.hpp"
#include "zelk/files/outgoing_file.hpp"

namespace zelk::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Builds the offer a sender would make for `content`: the libsodium SHA-256 of it, the hex of the
// digest's first 8 bytes as id, the size, and the full digest.
net::FileOffer offer_for(std::string name, std::string_view content) {
  Sha256 sha;
  crypto_hash_sha256(sha.data(), reinterpret_cast<const unsigned char*>(content.data()), content.size());
  return net::FileOffer{hex_string(std::span(sha).first(8)), std::move(name), content.size(),
                        net::Bytes(sha.begin(), sha.end())};
}

// substr clips at the end of the content, so a length past the end gives a shorter last chunk. For
// example, 2 * kBlockSize + 123 bytes cut at kBlockSize gives a final chunk of 123 bytes.
net::FileChunk chunk_of(const net::FileOffer& offer, std::string_view content, std::size_t from, std::size_t len) {
  auto part = content.substr(from, len);
  return net::FileChunk{offer.transfer_id, from, net::Bytes(part.begin(), part.end())};
}

// Sorted, so that comparisons do not depend on the order of directory iteration.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class IncomingTransferTest : public ::testing::Test {
 protected:
  fs::path downloads() const { return tmp_ / "home/Downloads/ZelkApp"; }

  // A failed open becomes a test failure and an empty OpenedTransfer with no descriptor, so the
  // test goes on without reading an error as a value.
  OpenedTransfer open(const net::FileOffer& offer) {
    auto opened = open_incoming_file(downloads(), offer);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : OpenedTransfer{};
  }

  // Writes every chunk of `content` in the given order of block indices and finishes.
  std::expected<fs::path, TransferError> receive(const net::FileOffer& offer, std::string_view content,
                                                 std::size_t block = kBlockSize, bool reverse = false) {
    auto opened = open(offer);
    std::vector<std::size_t> starts;
    // Chunk starts are 0, block, 2 * block and so on. Empty content gives no chunks at all, and
    // finish_receive then sees received equal to the size 0.
    for (std::size_t at = 0; at < content.size(); at += block) starts.push_back(at);
    // Reversed, the first chunk written is not at offset 0, so in_order is cleared and
    // finish_receive hashes the file from disk. The exception is content of one block or less.
    if (reverse) std::reverse(starts.begin(), starts.end());
    for (auto at : starts) {
      auto written = write_chunk(opened.transfer, chunk_of(offer, content, at, block));
      EXPECT_TRUE(written) << written.error().message();
    }
    return finish_receive(std::move(opened.transfer));
  }

  ScratchDir tmp_;
};

TEST_F(IncomingTransferTest, SentFileArrivesWholeInAnyChunkOrder) {
  auto content = testing::pattern(2 * kBlockSize + 123);
  write_file(tmp_ / "photo.jpg", content);
  auto out = open_outgoing_file(tmp_ / "photo.jpg");
  ASSERT_TRUE(out);

  auto opened = open(out->offer());
  // A fresh folder has no leftover ".part", so the resume offset is 0.
  EXPECT_EQ(opened.accept, (net::FileAccept{out->transfer_id, 0}));
  EXPECT_TRUE(fs::is_directory(downloads()));  // made with its parents
  std::vector<net::FileChunk> chunks;
  // Takes chunks until the offset reaches the size. For 2 * kBlockSize + 123 bytes that is
  // kBlockSize, kBlockSize and then 123 bytes.
  for (std::uint64_t at = 0;;) {
    auto chunk = read_chunk(*out, at);
    ASSERT_TRUE(chunk && *chunk);
    at += (*chunk)->data.size();
    chunks.push_back(std::move(**chunk));
    if (at == out->size) break;
  }
  // Reversed order drops the running digest, so the final check rests on what the file holds.
  std::reverse(chunks.begin(), chunks.end());
  // Repeating the first chunk rewrites the same bytes. received keeps the highest chunk end, so it
  // stays at the size.
  chunks.push_back(chunks.front());  // a repeated chunk is harmless
  for (const auto& c : chunks) ASSERT_TRUE(write_chunk(opened.transfer, c));

  auto path = finish_receive(std::move(opened.transfer));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, downloads() / "photo.jpg");
  EXPECT_EQ(read_file(*path), content);
  // The ".part" was renamed into place, so the folder holds only the final file.
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{"photo.jpg"});

  // An empty offer writes no chunk; received and the size are both 0 from the start.
  auto empty = receive(offer_for("empty.txt", ""), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(IncomingTransferTest, LeftoverPartFileIsResumedAndCutToTheOfferedSize) {
  auto content = testing::pattern(1000);
  struct Case {
    std::size_t leftover;
    std::uint64_t resume;
  };
  // A 1500-byte leftover is cut to the offered 1000 and taken as already complete. A 400-byte
  // leftover is resumed at 400. No leftover starts at 0.
  for (const auto& c : {Case{1500, 1000}, Case{400, 400}, Case{0, 0}}) {
    SCOPED_TRACE(c.leftover);
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    // The leftover holds the right bytes where they overlap the file.
    write_file(downloads() / "data.bin.part", (content + testing::pattern(1000, 2)).substr(0, c.leftover));
    auto offer = offer_for("data.bin", content);
    auto opened = open(offer);
    // The resume offset, the received count and the ".part" length all agree once open has cut a
    // longer leftover.
    EXPECT_EQ(opened.accept.resume_offset, c.resume);
    EXPECT_EQ(opened.transfer.received, c.resume);
    EXPECT_EQ(fs::file_size(downloads() / "data.bin.part"), c.resume);

    // At a resume of 1000 nothing is left to write. The running digest is then still empty, so
    // finish_receive hashes the file instead.
    if (c.resume < content.size()) {
      ASSERT_TRUE(write_chunk(opened.transfer, chunk_of(offer, content, c.resume, content.size() - c.resume)));
    }
    auto path = finish_receive(std::move(opened.transfer));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(read_file(*path), content);
  }
}

// The 600 foreign bytes are resumed as though good, and the last 400 go after them. The file
// reaches the declared size with the wrong content.
TEST_F(IncomingTransferTest, StalePartOfOtherContentFailsTheDigestAndStays) {
  auto content = testing::pattern(1000);
  fs::create_directories(downloads());
  write_file(downloads() / "data.bin.part", testing::pattern(600, 9));
  auto offer = offer_for("data.bin", content);
  auto opened = open(offer);
  ASSERT_TRUE(write_chunk(opened.transfer, chunk_of(offer, content, 600, 400)));
  auto done = finish_receive(std::move(opened.transfer));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "sha256 mismatch: transfer is corrupt or incomplete");
  // A failed check neither renames nor cuts the ".part"; it keeps all 1000 bytes.
  EXPECT_EQ(fs::file_size(downloads() / "data.bin.part"), 1000u);
  EXPECT_FALSE(fs::exists(downloads() / "data.bin"));
}

// Chunks in order are hashed as they are written; what the file holds in
// the end must still decide, whatever was written over what.
TEST_F(IncomingTransferTest, DigestTakenWhileWritingFollowsWhatTheFileHolds) {
  // 2 * kBlockSize + 7 bytes make block 2 a 7-byte chunk, because chunk_of clips at the end.
  const auto content = testing::pattern(2 * kBlockSize + 7);
  const auto damaged = testing::pattern(content.size(), 5);
  const auto offer = offer_for("data.bin", content);
  struct Write {
    std::size_t block;
    bool good;  // the offered file's bytes, or other ones
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    bool stored;
  };
  // Written in order, even damaged bytes go into the running digest, so the second case fails. Any
  // write at an earlier offset clears in_order, and the file is then hashed as it stands. Example:
  // 0, bad 1, good 1, 2 is mended because the second write of 1 starts at kBlockSize while the
  // digest already ends at 2 * kBlockSize.
  const Case cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}}, true},
      {"a damaged chunk in order", {{0, true}, {1, false}, {2, true}}, false},
      {"a good first chunk written over with other bytes", {{0, true}, {1, true}, {2, true}, {0, false}}, false},
      {"a damaged first chunk mended later", {{0, false}, {1, true}, {2, true}, {0, true}}, true},
      {"a damaged chunk mended at once", {{0, true}, {1, false}, {1, true}, {2, true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all also drops the previous case's ".part", so no case resumes another's data.
    fs::remove_all(downloads());
    auto opened = open(offer);
    for (const auto& w : c.writes) {
      ASSERT_TRUE(write_chunk(opened.transfer, chunk_of(offer, w.good ? content : damaged, w.block * kBlockSize,
                                                        kBlockSize)));
    }
    auto done = finish_receive(std::move(opened.transfer));
    EXPECT_EQ(done.has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(read_file(downloads() / "data.bin"), content);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, TransferError::Kind::DigestMismatch);
    }
  }
}

TEST_F(IncomingTransferTest, ChunksOutsideTheDeclaredSizeAreRefusedWithoutWrapping) {
  struct Case {
    std::uint64_t size;
    std::uint64_t offset;
    std::size_t len;
    bool ok;
  };
  // Worked case: offset UINT64_MAX - 99 plus 200 would wrap to 100, below the size. check_chunk
  // compares the offset with size - len instead, and first refuses any len above the size, as in
  // the last row.
  const Case cases[] = {
      {1000, 900, 100, true},
      {1000, 1000, 0, true},
      {1000, 900, 200, false},
      {1000, 1001, 0, false},
      {1000, UINT64_MAX, 1, false},
      {1000, UINT64_MAX - 99, 200, false},  // offset + len wraps to 100
      {0, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len << " of " << c.size);
    // The previous accepted case left a 1000-byte ".part" that would be resumed. Removing it keeps
    // received at 0 for the checks below.
    fs::remove(downloads() / "f.bin.part");
    // No case reaches finish_receive, so the offered digest is never compared.
    auto opened = open(net::FileOffer{"t", "f.bin", c.size, net::Bytes(32)});
    auto written = write_chunk(opened.transfer, net::FileChunk{"t", c.offset, net::Bytes(c.len, 7)});
    EXPECT_EQ(written.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(written.error().kind, TransferError::Kind::OffsetPastEnd);
      EXPECT_EQ(written.error().message(),
                "chunk offset " + std::to_string(c.offset) + " is beyond declared size " + std::to_string(c.size));
      // A refused chunk leaves both the received count and the file untouched.
      EXPECT_EQ(opened.transfer.received, 0u);
      EXPECT_EQ(fs::file_size(opened.transfer.temp_path), 0u);
    }
  }

  // A declared size beyond what a file offset can hold is an I/O error, not a crash.
  auto huge = open(net::FileOffer{"t", "huge.bin", UINT64_MAX, net::Bytes(32)});
  // Offset UINT64_MAX - 10 with 10 bytes fits the declared size but passes the largest off_t.
  // check_chunk turns it into an Io error before any pwrite.
  auto written = write_chunk(huge.transfer, net::FileChunk{"t", UINT64_MAX - 10, net::Bytes(10, 1)});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, TransferError::Kind::Io);
}

TEST_F(IncomingTransferTest, WrongTransferAndIncompleteAreReported) {
  auto content = testing::pattern(1000);
  auto offer = offer_for("a.bin", content);
  auto opened = open(offer);
  // The same bytes under another id are refused as WrongTransfer, and the message names both ids.
  auto stray = chunk_of(offer, content, 0, 10);
  stray.transfer_id = "other";
  auto refused = write_chunk(opened.transfer, stray);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "chunk transfer_id other does not match " + offer.transfer_id);

  // 999 of 1000 bytes leave received one short, so finish_receive reports Incomplete before
  // hashing anything.
  ASSERT_TRUE(write_chunk(opened.transfer, chunk_of(offer, content, 0, 999)));
  auto done = finish_receive(std::move(opened.transfer));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "transfer incomplete: have 999 of 1000 bytes");
  EXPECT_TRUE(fs::exists(downloads() / "a.bin.part"));  // kept for a later resume
}

TEST_F(IncomingTransferTest, ReceivedFilesNeverReplaceExistingOnes) {
  fs::create_directories(downloads());
  write_file(downloads() / "report.pdf", "mine");
  write_file(downloads() / "report (1).pdf", "mine too");
  auto content = testing::pattern(100);
  // report.pdf and report (1).pdf are taken, so the numbered loop in open_incoming_file settles on
  // n = 2.
  auto path = receive(offer_for("report.pdf", content), content);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, downloads() / "report (2).pdf");

  // A file that appears under the planned name during the transfer is kept too.
  auto offer = offer_for(".bashrc", content);
  // The only dot of ".bashrc" is at position 0, so numbered gives it no extension and appends "
  // (1)" at the end.
  auto opened = open(offer);
  EXPECT_EQ(opened.transfer.final_path, downloads() / ".bashrc");
  // The planned name is taken after open and before finish. The rename that never replaces gets
  // EEXIST and finish_receive tries the next number.
  write_file(downloads() / ".bashrc", "appeared meanwhile");
  ASSERT_TRUE(write_chunk(opened.transfer, chunk_of(offer, content, 0, 100)));
  auto late = finish_receive(std::move(opened.transfer));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, downloads() / ".bashrc (1)");
  EXPECT_EQ(read_file(downloads() / ".bashrc"), "appeared meanwhile");
  EXPECT_EQ(read_file(downloads() / "report.pdf"), "mine");
}

TEST_F(IncomingTransferTest, TwoTransfersOfOneNameDoNotShareAPartFile) {
  auto first_content = testing::pattern(300, 1);
  auto second_content = testing::pattern(300, 2);
  auto first_offer = offer_for("same.txt", first_content);
  auto second_offer = offer_for("same.txt", second_content);
  auto first = open(first_offer);
  // The first open holds the exclusive flock on same.txt.part. The second open gets EWOULDBLOCK
  // there and moves on to "same (1).txt" with its own ".part".
  auto second = open(second_offer);
  EXPECT_NE(first.transfer.temp_path, second.transfer.temp_path);
  ASSERT_TRUE(write_chunk(first.transfer, chunk_of(first_offer, first_content, 0, 300)));
  ASSERT_TRUE(write_chunk(second.transfer, chunk_of(second_offer, second_content, 0, 300)));
  auto a = finish_receive(std::move(first.transfer));
  auto b = finish_receive(std::move(second.transfer));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(read_file(*a), first_content);
  EXPECT_EQ(read_file(*b), second_content);
}

TEST_F(IncomingTransferTest, HostileNamesLandInsideTheDownloadFolderOrAreRefused) {
  struct Case {
    const char* offered;
    const char* stored;  // null: refused
  };
  // Rows show what clean_received_name keeps, cuts and refuses. It keeps only the last component,
  // drops every drive prefix and trailing dots and spaces, and prefixes device names with "_",
  // where COM0 and CONSOLE are not device names. It refuses controls, C1, directional characters
  // and bytes that are not UTF-8 anywhere in the offer, even in a folder part.
  const Case cases[] = {
      {"notes.txt", "notes.txt"},
      {"../../etc/passwd", "passwd"},
      {"/etc/shadow", "shadow"},
      {"..\\..\\Windows\\System32\\evil.dll", "evil.dll"},
      {"C:evil.exe", "evil.exe"},
      {"D:\\x\\y.txt", "y.txt"},
      {"C:D:x", "x"},  // every drive prefix goes, not just the first
      {"r:r:", nullptr},
      {"trailing. . .", "trailing"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"LPT9.log", "_LPT9.log"},
      {"aux .tar.gz", "_aux .tar.gz"},
      {"COM0.txt", "COM0.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"dir/", nullptr},
      {"...   ", nullptr},
      {"C:", nullptr},
      {"a\nb.txt", nullptr},
      {"tab\there", nullptr},
      {"del\x7f", nullptr},
      {"c1\xC2\x85", nullptr},
      {"bad\xFF.txt", nullptr},
      // Directional formatting characters reorder how a name is shown.
      {"invoice\xE2\x80\xAEtxt.exe", nullptr},     // U+202E
      {"\xE2\x80\xAAleft.txt", nullptr},            // U+202A
      {"a\xE2\x80\xAD" "b.txt", nullptr},            // U+202D
      {"isolate\xE2\x81\xA6.txt", nullptr},         // U+2066
      {"pop\xE2\x81\xA9.txt", nullptr},             // U+2069
      {"dir\xE2\x80\xAE/fine.txt", nullptr},        // anywhere in the offer
      {"nbsp\xE2\x80\xAF.txt", "nbsp\xE2\x80\xAF.txt"},  // U+202F is no such character
      {"dash\xE2\x80\x94.txt", "dash\xE2\x80\x94.txt"},  // U+2014
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(clean_received_name(c.offered), c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
  }

  // The three-byte string keeps its NUL, a control character, so the offer has no usable name and
  // open_incoming_file reports NoName.
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(clean_received_name(with_nul), std::nullopt);
  auto refused = open_incoming_file(downloads(), net::FileOffer{"t", with_nul, 1, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "offer had no file name");

  auto content = testing::pattern(10);
  // The path walking upward ends up under its last component inside downloads(), and nothing is
  // written above the folder.
  auto path = receive(offer_for("../../outside.txt", content), content);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, downloads() / "outside.txt");
  EXPECT_FALSE(fs::exists(tmp_ / "home/outside.txt"));
}

TEST_F(IncomingTransferTest, NamesUpToTheFileSystemLimitArriveUnderTheOfferedName) {
  // Multi-byte characters where the temporary name is cut.
  std::string accented;
  while (accented.size() < 251) accented += "\xC3\xA9";
  // On a file system with a 255-byte name limit, names up to 250 bytes take ".part" directly.
  // Longer ones keep a start of at most 233 bytes, then "~" with 16 hex digits of the name's
  // digest, then ".part".
  const std::string names[] = {
      std::string(246, 'a') + ".txt",                  // 250: ".part" still fits
      std::string(247, 'b') + ".txt",                  // 251
      std::string(251, 'c') + ".txt",                  // 255
      std::string(255, 'd'),                           // 255, no extension
      accented.substr(0, 250) + "x.pdf",                // 255, a cut there would split a character
      "x" + accented.substr(0, 250) + ".pdf",           // 255
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    auto content = testing::pattern(3000, static_cast<std::uint8_t>(name.size()));
    auto offer = offer_for(name, content);
    auto opened = open(offer);
    const auto temp = opened.transfer.temp_path.filename().string();
    EXPECT_LE(temp.size(), 255u);
    EXPECT_TRUE(temp.ends_with(".part")) << temp;
    // Where a digest tag was used, the text before "~" must be a prefix of the name and must not
    // end inside a multi-byte character.
    if (const auto cut = temp.find('~'); cut != std::string::npos) {
      EXPECT_EQ(name.substr(0, cut), temp.substr(0, cut));
      EXPECT_NE(static_cast<unsigned char>(name[cut]) & 0xC0, 0x80) << "cut inside a character";
    }
    ASSERT_TRUE(write_chunk(opened.transfer, chunk_of(offer, content, 0, content.size())));
    auto path = finish_receive(std::move(opened.transfer));
    ASSERT_TRUE(path) << path.error().message();
    // Whatever the temporary name was, the final file carries the full offered name.
    EXPECT_EQ(path->filename().string(), name);
    EXPECT_EQ(read_file(*path), content);
  }
  const std::vector<std::string> stored(std::begin(names), std::end(names));
  auto sorted = stored;
  std::sort(sorted.begin(), sorted.end());
  // Every ".part" was renamed away, so only the final names remain.
  EXPECT_EQ(names_in(downloads()), sorted);  // no temporary file left behind

  // The same long name again: numbered within the limit, never replacing.
  auto content = testing::pattern(10);
  auto again = receive(offer_for(names[2], content), content);
  ASSERT_TRUE(again) << again.error().message();
  // Worked: " (1)" and ".txt" take 8 bytes, leaving 247 of the 251 "c"s, for 255 bytes in all.
  EXPECT_EQ(again->filename().string(), std::string(247, 'c') + " (1).txt");
  // The earlier file keeps its content; pattern was seeded with its name's size, 255.
  EXPECT_EQ(read_file(downloads() / names[2]), testing::pattern(3000, 255));
}

TEST_F(IncomingTransferTest, ALongNameResumesItsOwnPartFileAndNoOther) {
  const std::string first_name = std::string(251, 'n') + ".bin";
  // Both names pass the limit and begin alike past the cut, so only the digest tag tells their
  // ".part" files apart.
  const std::string second_name = std::string(251, 'n') + ".iso";  // the same start
  auto first_content = testing::pattern(4000, 1);
  auto second_content = testing::pattern(4000, 2);
  auto first_offer = offer_for(first_name, first_content);
  auto second_offer = offer_for(second_name, second_content);

  auto first = open(first_offer);
  ASSERT_TRUE(write_chunk(first.transfer, chunk_of(first_offer, first_content, 0, 1000)));
  const auto first_temp = first.transfer.temp_path;
  // Dropping the transfer closes the descriptor, which releases its lock and leaves 1000 bytes in
  // the ".part".
  first = OpenedTransfer{};  // the session broke off
  auto second = open(second_offer);
  EXPECT_NE(second.transfer.temp_path, first_temp);
  EXPECT_EQ(second.accept.resume_offset, 0u);

  // The same name gives the same digest tag, so the reopened offer finds its own leftover and
  // resumes at 1000.
  auto resumed = open(first_offer);
  EXPECT_EQ(resumed.transfer.temp_path, first_temp);
  EXPECT_EQ(resumed.accept.resume_offset, 1000u);
  ASSERT_TRUE(write_chunk(resumed.transfer, chunk_of(first_offer, first_content, 1000, 3000)));
  ASSERT_TRUE(write_chunk(second.transfer, chunk_of(second_offer, second_content, 0, 4000)));
  auto a = finish_receive(std::move(resumed.transfer));
  auto b = finish_receive(std::move(second.transfer));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(read_file(downloads() / first_name), first_content);
  EXPECT_EQ(read_file(downloads() / second_name), second_content);
}

TEST_F(IncomingTransferTest, PlantedSymlinkIsNotFollowed) {
  fs::create_directories(downloads());
  write_file(tmp_ / "victim", "keep");
  // The ".part" path is a symlink to a file outside the folder. O_NOFOLLOW makes the open fail, so
  // the result is an Io error and the target keeps its content.
  fs::create_symlink(tmp_ / "victim", downloads() / "x.txt.part");
  auto opened = open_incoming_file(downloads(), offer_for("x.txt", "data"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, TransferError::Kind::Io);
  EXPECT_EQ(read_file(tmp_ / "victim"), "keep");
}

TEST(TransferError, DisplayAndDebugForms) {
  struct Case {
    TransferError error;
    const char* message;
    const char* debug;
  };
  // Each kind's message() text and its debug() form, which prints the payload fields by name.
  const Case cases[] = {
      {TransferError::io_text("Permission denied"), "i/o error: Permission denied", "Io(\"Permission denied\")"},
      {TransferError::no_name(), "offer had no file name", "NoName"},
      {TransferError::wrong_transfer("aa", "bb"), "chunk transfer_id bb does not match aa",
       "WrongTransfer { expected: \"aa\", got: \"bb\" }"},
      {TransferError::offset_past_end(900, 1000), "chunk offset 900 is beyond declared size 1000",
       "OffsetPastEnd { offset: 900, size: 1000 }"},
      {TransferError::digest_mismatch(), "sha256 mismatch: transfer is corrupt or incomplete", "DigestMismatch"},
      {TransferError::incomplete(999, 1000), "transfer incomplete: have 999 of 1000 bytes",
       "Incomplete { have: 999, size: 1000 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zelk::files
