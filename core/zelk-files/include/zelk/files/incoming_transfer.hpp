#pragma once
// One file being received into the download folder.
//
// The data goes to "<name>.part" beside the final file and is renamed into
// place once its size and SHA-256 match the offer; a leftover ".part" of the
// same name is resumed. A name too long to take ".part" within the file
// system's limit keeps its start and a digest of the whole name in the
// temporary name instead; the final name is the offered one. Names from the peer are untrusted: only the last
// component is kept, hostile names are refused or cleaned, and a received
// file never replaces an existing one ("name (1).ext", "name (2).ext" ...).
// The open ".part" file carries an exclusive lock, so two transfers at once
// never share one.
//
// Threading: the session's control reader owns an IncomingTransfer; its calls
// do blocking file I/O.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/files/file_handle.hpp"
#include "zelk/files/running_digest.hpp"
#include "zelk/files/transfer_error.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::files {

struct IncomingTransfer {
  std::string transfer_id;
  std::string name;  // the offered name as cleaned
  std::filesystem::path final_path;
  std::filesystem::path temp_path;
  FileHandle file;  // the ".part" file, read-write, locked
  std::uint64_t size = 0;
  std::vector<std::uint8_t> sha256;  // as offered
  std::uint64_t received = 0;        // highest chunk end written; starts at the resume offset
  // The digest of the chunks written so far, while they came in order from
  // offset 0 with nothing rewritten: then the finished file need not be read
  // again. Any other order clears `in_order` and the file is hashed at the end.
  RunningDigest digest;
  bool in_order = true;
};

struct OpenedTransfer {
  IncomingTransfer transfer;
  net::FileAccept accept;  // the offer's id and the resume offset
};

// The name a received file may be stored under, or nothing when the offered
// name cannot be made safe: keeps the last component (either separator),
// refuses control characters, the directional formatting characters
// (U+202A-U+202E, U+2066-U+2069) and text that is not UTF-8, drops drive prefixes
// and trailing dots and spaces, and puts "_" before a Windows device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without extension).
std::optional<std::string> clean_received_name(std::string_view offered);

// NoName when the name cannot be used; Io when the folder or file cannot be made.
std::expected<OpenedTransfer, TransferError> open_incoming_file(const std::filesystem::path& download_dir,
                                                                const net::FileOffer& offer);

// Writes the chunk and, while chunks come in order, feeds it to the digest.
std::expected<void, TransferError> write_chunk(IncomingTransfer& transfer, const net::FileChunk& chunk);

// The two halves of write_chunk, for a caller that hashes on another thread
// while the chunks are written. extends_digest says whether the chunk
// continues the in-order digest from `digest_end` (the digest's size once
// the chunks before have been fed to it): then it must be fed to it, in
// order; otherwise the digest is given up (in_order cleared). store_chunk
// checks and writes it, without hashing.
bool extends_digest(IncomingTransfer& transfer, const net::FileChunk& chunk, std::uint64_t digest_end);
std::expected<void, TransferError> store_chunk(IncomingTransfer& transfer, const net::FileChunk& chunk);

// Checks size and digest and moves the file into place; the path it got (a
// numbered name when the planned one was taken meanwhile). On failure the
// ".part" file stays for a later resume.
std::expected<std::filesystem::path, TransferError> finish_receive(IncomingTransfer transfer);

}  // namespace zelk::files
