/*
 * Checks the record encoders by their rendered text. Each engine event goes through to_ffi_event
 * and encode_session_event and is compared as show renders it, while the other records are encoded
 * directly. A rendered event is a seven-item list: the kind number, then the text, permissions,
 * frame, chat, stats and file slots, with null in each slot the event leaves empty.
 */
#include "records.hpp"

#include <gtest/gtest.h>

#include "ffi_testing.hpp"

namespace zelk::ffi {
namespace {

using testing::show;
namespace ev = core::event;

// Runs the event through the pump's conversion and the encoder and renders the result, so each
// case compares a single string.
std::string pumped(core::SessionEvent e) { return show(encode_session_event(to_ffi_event(std::move(e))).get()); }

TEST(Records, EveryEngineEventMapsToItsKindByName) {
  using core::TransferDirection;
  struct Case {
    core::SessionEvent event;
    std::string encoded;
  };
  std::vector<Case> cases;
  // The cases are not in kind order; the leading number of each expected list is the FfiEventKind
  // that to_ffi_event chooses for that event.
  cases.push_back({ev::IncomingConnect{"0123456789abcdef"}, "[0, \"0123456789abcdef\", null, null, null, null, null]"});
  cases.push_back({ev::Authenticated{{.view = true, .control = true, .clipboard = false, .files = true, .audio = false}},
                   "[4, null, [true, true, false, true, false], null, null, null, null]"});
  cases.push_back({ev::VideoFrame{{std::vector<std::uint8_t>(8, 9), 2, 1}},
                   "[5, null, null, [2L, 1L, ext(8)], null, null, null]"});
  // An empty frame comes out as a plain byte list of length 0, not as the external byte list that
  // the 8-byte frame above gets.
  cases.push_back({ev::VideoFrame{{{}, 0, 0}}, "[5, null, null, [0L, 0L, bytes(0)], null, null, null]"});
  cases.push_back({ev::Chat{{"18bcfe56800", "hi", 1700000000000, true}},
                   "[6, null, null, null, [\"18bcfe56800\", \"hi\", 1700000000000L, true], null, null]"});
  cases.push_back({ev::ConsentRequested{"Laptop"}, "[3, \"Laptop\", null, null, null, null, null]"});
  // The float 29.5 is rendered as a double in the stats record, and the two counters as integers.
  cases.push_back({ev::Stats{{29.5f, 12, 2500}}, "[7, null, null, null, null, [29.5d, 12L, 2500L], null]"});
  cases.push_back({ev::FileProgress{"t1", "a.txt", 10, 100, TransferDirection::Incoming},
                   "[8, null, null, null, null, null, [\"t1\", \"a.txt\", 10L, 100L, true, null, null]]"});
  // Only progress events carry counts: done and failed events leave done and total at 0 and fill
  // the path or error slot instead, and Outgoing renders as false.
  cases.push_back({ev::FileDone{"t1", "a.txt", "/d/a.txt", TransferDirection::Outgoing},
                   "[9, null, null, null, null, null, [\"t1\", \"a.txt\", 0L, 0L, false, \"/d/a.txt\", null]]"});
  cases.push_back({ev::FileFailed{"", "a.txt", "cannot open file: x", TransferDirection::Outgoing},
                   "[10, null, null, null, null, null, [\"\", \"a.txt\", 0L, 0L, false, null, \"cannot open file: x\"]]"});
  cases.push_back({ev::Paired{"Phone"}, "[1, \"Phone\", null, null, null, null, null]"});
  cases.push_back({ev::SecurityAlert{"alert"}, "[2, \"alert\", null, null, null, null, null]"});
  cases.push_back({ev::Ended{"rendezvous link closed"}, "[11, \"rendezvous link closed\", null, null, null, null, null]"});
  cases.push_back({ev::Error{"session error: x"}, "[12, \"session error: x\", null, null, null, null, null]"});
  for (auto& c : cases) {
    // Labels any failing comparison with the event's name.
    SCOPED_TRACE(core::event_name(c.event));
    EXPECT_EQ(pumped(std::move(c.event)), c.encoded);
  }
}

TEST(Records, TheFramesPixelsReachTheMessageWithoutACopy) {
  std::vector<std::uint8_t> rgba(64 * 4, 1);
  // The address is taken before the move because a moved vector keeps its buffer, so the same
  // address must show up inside the message.
  const auto* data = rgba.data();
  auto v = encode_session_event(to_ffi_event(ev::VideoFrame{{std::move(rgba), 8, 8}}));
  // Slot 3 of the event list is the frame record, and item 2 of that record is the pixels.
  const zk_value* frame = v.get()->v.list.items[3];
  EXPECT_EQ(frame->v.list.items[2]->v.ext.data, data);
}

TEST(Records, TheOtherRecordsInFieldOrder) {
  EXPECT_EQ(show(encode_pairing_code({"12345678", "1234 5678", 1700000300}).get()),
            "[\"12345678\", \"1234 5678\", 1700000300L]");
  // With last_seen absent the slot renders as null; the next line shows it present.
  EXPECT_EQ(show(encode_paired_device({"ab", "ab", "Phone", 5, std::nullopt}).get()), "[\"ab\", \"ab\", \"Phone\", 5L, null]");
  EXPECT_EQ(show(encode_paired_device({"ab", "ab", "Phone", 5, 9}).get()), "[\"ab\", \"ab\", \"Phone\", 5L, 9L]");
  EXPECT_EQ(show(encode_pinned_host({"123456789", "Office", "0123 4567 89ab cdef", 7}).get()),
            "[\"123456789\", \"Office\", \"0123 4567 89ab cdef\", 7L]");
  // A value above the signed range travels as the same 64 bits.
  FfiFile big{"t", "n", ~std::uint64_t{0}, 1, false, std::nullopt, std::nullopt};
  // With all 64 bits set, done renders as -1.
  EXPECT_EQ(show(encode_file(big).get()), "[\"t\", \"n\", -1L, 1L, false, null, null]");
}

}  // namespace
}  // namespace zelk::ffi
