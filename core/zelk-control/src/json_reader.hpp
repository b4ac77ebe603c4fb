#pragma once
// A small JSON reader for the control messages. It keeps what the messages'
// texts need and a general-purpose library does not give: duplicate members,
// member order, and the byte position of every value, so that each failure
// can say where reading stopped ("... at line 1 column 17").
//
// The top-level object of a tagged message is read with the tag member taken
// out as it is met (so a second tag, or an unknown one, stops the read there);
// the other members are kept as a tree and checked afterwards.
//
// THREADING: a Reader is used by one thread for one text.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/control/messages.hpp"

namespace zelk::control::json {

struct Member;

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;       // a string's value, or a number as written
  bool integral = false;  // a number without fraction or exponent
  std::vector<Node> items;
  std::vector<Member> members;
  std::size_t begin = 0;  // offset of the first byte
  std::size_t end = 0;    // offset after the last byte
};

struct Member {
  std::string key;
  std::size_t after_key = 0;  // offset after the key and the white space behind it
  Node value;
};

// A tagged object: which of the names the tag held, and the other members.
struct Tagged {
  std::size_t variant = 0;
  Node object;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads the one value of the text as an object tagged by `tag` whose value is
  // one of `names`; `expecting` names the message in invalid-type texts.
  std::expected<Tagged, ReadError> tagged(std::string_view tag, std::span<const std::string_view> names,
                                          std::string_view expecting);
  // After the message is decoded: only white space may follow.
  std::expected<void, ReadError> finish();

  // `message` with the position of the byte offset `at` ("at line L column C").
  ReadError error_at(std::string_view message, std::size_t at) const;

 private:
  std::expected<Node, ReadError> value(int depth);
  std::expected<void, ReadError> ident(std::string_view rest);
  std::expected<Node, ReadError> number();
  std::expected<std::string, ReadError> string();
  std::expected<void, ReadError> escape(std::string& out);
  std::expected<unsigned, ReadError> hex4();
  std::expected<void, ReadError> colon();
  // Skips white space; the next byte, or -1 at the end.
  int skip_space();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // Errors at the last byte read, and at the next byte.
  ReadError error(std::string_view message) const { return error_at(message, pos_); }
  ReadError peek_error(std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
};

// How a found value is named in invalid-type texts ("integer `5`", "map").
std::string describe(const Node& node);

}  // namespace zelk::control::json
