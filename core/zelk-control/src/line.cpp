/*
 * Collects one line of control text from chunked reads, with a cap of kMaxLineBytes, and hands it
 * out as UTF-8 with trailing Unicode white space removed. It also frames a written message by
 * appending a line feed. LineBuffer::wanted says how many bytes to read next, add takes them until
 * the line is complete, and take validates and trims the result.
 */
#include "zelk/control/line.hpp"

#include <algorithm>

#include "json_reader.hpp"
#include "zelk/base/utf8.hpp"

namespace zelk::control {
namespace {

// Unicode White_Space code points.
bool white_space(char32_t c) {
  // The range 0x09 to 0x0D covers tab, line feed and carriage return, so a CRLF or LF ending is
  // trimmed like any other trailing space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t LineBuffer::wanted() const {
  if (complete_) return 0;
  // Never asks past the limit: one byte short of kMaxLineBytes this returns 1, and once complete
  // it returns 0.
  return std::min(kReadChunkBytes, kMaxLineBytes - bytes_.size());
}

bool LineBuffer::add(std::span<const char> bytes) {
  if (complete_) return true;
  // Bytes beyond the limit are cut before the line feed is searched for. A line feed past
  // kMaxLineBytes cannot complete the line, while one as the last byte within it still does.
  std::string_view chunk(bytes.data(), std::min(bytes.size(), kMaxLineBytes - bytes_.size()));
  if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
    // The line feed is kept for take to trim, and any bytes after it are dropped, not saved for a
    // next line.
    chunk = chunk.substr(0, lf + 1);
    complete_ = true;
  }
  bytes_.append(chunk);
  if (!complete_ && bytes_.size() >= kMaxLineBytes) complete_ = too_long_ = true;
  return complete_;
}

std::expected<std::string, InvalidUtf8> LineBuffer::take() {
  // The whole buffer, trailing bytes included, is validated before trimming.
  if (!is_utf8(bytes_)) return std::unexpected(InvalidUtf8{});
  bytes_.resize(trim_white_space_end(bytes_).size());
  return std::move(bytes_);
}

std::string_view trim_white_space_end(std::string_view text) {
  // Each pass walks back over at most three continuation bytes to a lead byte. A lone continuation
  // byte, such as "\xa0" alone, decodes as a length-1 non-ASCII byte and ends the trim.
  while (!text.empty()) {
    // Step back over one UTF-8 sequence and decode it.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    auto lead = static_cast<unsigned char>(text[start]);
    std::size_t len = text.size() - start;
    char32_t c = 0;
    if (len == 1 && lead < 0x80) c = lead;
    else if (len == 2 && (lead & 0xE0) == 0xC0) c = lead & 0x1F;
    else if (len == 3 && (lead & 0xF0) == 0xE0) c = lead & 0x0F;
    else if (len == 4 && (lead & 0xF8) == 0xF0) c = lead & 0x07;
    else return text;  // not a whole sequence: no white space
    // Folds in six bits per continuation byte: e2 80 a8 gives 0x2 then 0x80 then 0x2028, a line
    // separator, so it is removed.
    for (std::size_t k = start + 1; k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    if (!white_space(c)) return text;
    text.remove_suffix(len);
  }
  return text;
}

std::string request_line(const Request& request) { return write_request(request) + '\n'; }

std::string reply_line(const Reply& reply) { return write_reply(reply) + '\n'; }

}  // namespace zelk::control
