// Writes the seed corpora of the fuzz targets: a few small, valid inputs of
// each, made by the system's own encoders, so that fuzzing starts from the
// shapes real peers send. Usage: zelk_fuzz_seeds <corpus dir> (fuzz/corpus);
// each target's folder is emptied and refilled.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zelk/codec/video_encoder.hpp"
#include "zelk/control/messages.hpp"
#include "zelk/core/identity.hpp"
#include "link/secure.hpp"
#include "trust/trust_file.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/wire/control_msg.hpp"
#include "zelk/wire/rendezvous_msg.hpp"
#include "zelk/wire/session_msg.hpp"
#include "zelk/wire/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelk;
using net::Bytes;

// Builds one input out of parts.
class Seed {
 public:
  // Seed appends numbers little-endian in the order fuzz::Reader takes them apart, so
  // u32(0x01020304) appends 04 03 02 01.
  Seed& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Seed& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Low half first, as Reader::u64 reads it.
  Seed& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
  Seed& raw(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Seed& raw(std::string_view s) { return raw(crypto::as_bytes(s)); }
  // A piece as fuzz::Reader::piece() reads it: a 16-bit length, then the bytes.
  Seed& piece(std::span<const std::uint8_t> b) { return u8(b.size() & 0xff).u8(b.size() >> 8 & 0xff).raw(b); }
  // A stream frame: a 32-bit length, then the body.
  Seed& frame(std::span<const std::uint8_t> b) { return u32(static_cast<std::uint32_t>(b.size())).raw(b); }
  // The implicit conversion lets a Seed go straight into push_back and brace lists of Bytes.
  operator Bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

Bytes control(net::ControlMsg::Body body) { return net::encode_control_msg(net::ControlMsg{7, std::move(body)}); }
Bytes rendezvous(net::RendezvousMsg::Body body) { return net::encode_rendezvous_msg(net::RendezvousMsg{std::move(body)}); }

// Copies fixed-size arrays such as public keys, signatures and SPAKE2 messages into the Bytes
// fields messages carry.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

const net::Endpoint kLan{"192.168.1.20", 40000};
const net::Endpoint kPublic{"203.0.113.7", 51000};
const net::RelayHint kRelay{"198.18.0.1:7701", Bytes(16, 0x42), "00112233445566778899aabbccddeeff"};

// make_corpus indexes into this list: 0 and 1 are AuthStart and AuthFinish, 4 to 7 the four input
// events, 11 the Quality message; reordering it changes those seeds.
std::vector<Bytes> control_msgs() {
  net::AuthStart start{Bytes(33, 0x42), 1, "Office PC", Bytes(32, 0x11), Bytes(64, 0x22), true};
  net::AuthFinish finish{Bytes(33, 0x41), Bytes(32, 0x33), Bytes(32, 0x11), Bytes(64, 0x22)};
  net::AuthResult result{true, "", net::Permissions{true, true, false, true, false}, "paired"};
  return {
      control(start),
      control(finish),
      control(result),
      control(net::AuthResult{false, "this device is not paired with this PC", std::nullopt, "not_paired"}),
      control(net::InputEvent{net::MouseMove{0.25, 0.75}}),
      control(net::InputEvent{net::MouseButton{1, true, 0.5, 0.5}}),
      control(net::InputEvent{net::MouseScroll{0, -2}}),
      control(net::InputEvent{net::KeyEvent{0x04, true, 3}}),
      control(net::Clipboard{"copied text"}),
      control(net::MonitorList{{{0, 1920, 1080, true}, {1, 1280, 1024, false}}}),
      control(net::SelectMonitor{1}),
      control(net::Quality{2}),
      control(net::Ping{1'700'000'000'000}),
      control(net::Pong{1'700'000'000'000}),
      control(net::RebootRequest{true}),
      control(net::SessionEnd{"viewer disconnected"}),
  };
}

// Covers both an accepted ConnectResponse, with an IPv6 link-local LAN endpoint, and a refused one
// with every optional field empty.
std::vector<Bytes> rendezvous_msgs() {
  return {
      rendezvous(net::RegisterHello{Bytes(32, 0x11)}),
      rendezvous(net::RegisterChallenge{Bytes(32, 0x5a)}),
      rendezvous(net::Register{"", Bytes(32, 0x11), Bytes(64, 0x22), 2, "0.1.0", {kLan, {"10.0.0.5", 40000}}}),
      rendezvous(net::RegisterAck{"123456789", {}, true, ""}),
      rendezvous(net::Keepalive{42}),
      rendezvous(net::ConnectRequest{"123456789", Bytes(32, 0x11), {kLan}}),
      rendezvous(net::ConnectResponse{true, "", kPublic, Bytes(32, 0x12), kRelay, {kLan, {"fe80::1", 40000}}, true}),
      rendezvous(net::ConnectResponse{false, "offline", std::nullopt, {}, std::nullopt, {}, false}),
      rendezvous(net::IncomingConnect{kPublic, Bytes(32, 0x11), kRelay, {kLan}, false}),
  };
}

std::vector<Bytes> file_msgs() {
  // All five share one transfer id, following a transfer from offer through accept and chunk to
  // done or error.
  auto file = [](net::FileMsg::Body body) { return net::encode_file_msg(net::FileMsg{std::move(body)}); };
  return {
      file(net::FileOffer{"a1b2c3d4e5f60718", "report.pdf", 1234, Bytes(32, 0x77)}),
      file(net::FileAccept{"a1b2c3d4e5f60718", 512}),
      file(net::FileChunk{"a1b2c3d4e5f60718", 512, Bytes(24, 0x61)}),
      file(net::FileDone{"a1b2c3d4e5f60718"}),
      file(net::FileError{"a1b2c3d4e5f60718", "i/o error: No space left on device"}),
  };
}

net::VideoFrame video(std::int32_t codec, std::uint32_t w, std::uint32_t h, Bytes data) {
  return net::VideoFrame{3, 0, w, h, codec, true, std::move(data), 0, 1};
}

// A tightly packed picture of 4 bytes per pixel; each byte is i*7 + phase*40 cut to 8 bits, so
// byte 0 is 40 at phase 1, and each phase gives a different picture for the encoder to code as a
// delta.
capture::CapturedFrame picture(std::uint32_t w, std::uint32_t h, int phase) {
  capture::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.data.resize(std::size_t{f.stride} * h);
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i * 7 + phase * 40);
  return f;
}

Bytes passthrough_payload(std::uint32_t w, std::uint32_t h) {
  auto encoder = codec::new_encoder(codec::Codec::Unspecified, w, h, 0);
  // The second argument true asks for a key frame; only the encoded bytes are kept.
  return (*encoder)->encode(picture(w, h, 0), true)->data;
}

// A few access units of a small moving picture: a key frame, then deltas.
std::vector<Bytes> h264_units(std::uint32_t w, std::uint32_t h, int count) {
  auto encoder = codec::new_encoder(codec::Codec::H264, w, h, 200'000);
  // A missing encoder ends the program before main has emptied any folder, since the whole corpus
  // is built before the first folder is touched.
  if (!encoder) {
    std::fprintf(stderr, "no H.264 encoder: %s\n", encoder.error().message().c_str());
    std::exit(1);
  }
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    // Only the first picture is forced to be a key frame; units with empty data are dropped, so
    // fewer than count units may come back and the .at(0) below throws if none do.
    auto unit = (*encoder)->encode(picture(w, h, i), i == 0);
    if (unit && !unit->data.empty()) out.push_back(std::move(unit->data));
  }
  return out;
}

// The same bytes as kKey in the sealed_frame target, so frames sealed here are genuine there.
crypto::Key session_key() {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

// Every byte of the seed is fill, so the same fill always gives the same key pair across runs.
core::DeviceIdentity identity(std::uint8_t fill) {
  core::IdentitySeed seed;
  seed.fill(fill);
  return core::DeviceIdentity::from_seed(seed);
}

using Corpus = std::map<std::string, std::vector<Bytes>>;

// Each key is a target name and becomes the folder corpus/<name>, which the replay test reads for
// the target registered under that name.
Corpus make_corpus() {
  Corpus c;

  for (auto& m : control_msgs()) c["control_msg"].push_back(m);
  // Input events: [area x, y, width, height][ControlMsg].
  for (std::size_t i = 4; i < 8; ++i) {
    // Area at x 1920, y 0, 1280 by 1024, followed by control messages 4 to 7: move, button, scroll
    // and key.
    c["input_event"].push_back(Seed().u32(1920).u32(0).u32(1280).u32(1024).raw(control_msgs()[i]));
  }
  for (auto& m : rendezvous_msgs()) c["rendezvous_msg"].push_back(m);
  for (auto& m : file_msgs()) c["file_msg"].push_back(m);
  c["chat_msg"] = {net::encode_chat_msg({"18c2a4f01b3", "hello there", 1'700'000'000'123, false}),
                   net::encode_chat_msg({"h18c2a4f01b4", "caf\xC3\xA9", 1'700'000'000'456, false})};
  // Value 0 is paired with a 2 by 2 passthrough payload, 1 with the first unit of a 16 by 16 H.264
  // stream.
  c["video_frame"] = {net::encode_video_frame(video(0, 2, 2, passthrough_payload(2, 2))),
                      net::encode_video_frame(video(1, 16, 16, h264_units(16, 16, 1).at(0)))};

  // Frames: [reader][ending][stream].
  Seed rdv = Seed().u8(0).u8(3);
  // Every rendezvous message, each behind a 32-bit length, in one stream after the two header
  // bytes.
  for (auto& m : rendezvous_msgs()) rdv.frame(m);
  c["frame"].push_back(rdv);
  // The empty frame between the 100 and 300 byte bodies exercises a zero-length body inside a
  // stream.
  c["frame"].push_back(Seed().u8(1 + 4 * 10).u8(0x80 | 5).frame(Bytes(100, 1)).frame({}).frame(Bytes(300, 2)));
  c["frame"].push_back(Seed().u8(2).u8(0).frame(control_msgs()[0]).frame(control_msgs()[1]));
  {
    core::CipherState state(session_key());
    auto payload = net::encode_video_frame(video(0, 2, 2, passthrough_payload(2, 2)));
    c["frame"].push_back(Seed().u8(3).u8(63).raw(core::seal_wire_frame(state, core::MessageType::Video, payload)));
  }

  // Sealed frames: [base][ops]; 0/1 a genuine frame near the base, 2 a new base, 3 a forgery.
  auto chat = net::encode_chat_msg({"1", "hi", 1, false});
  // Base 0; op 0 with offset bytes 0,0 gives counter 0, type 2, the chat payload; op 0 with offset
  // bytes 1,0 gives counter 1, type 1, the Quality message.
  c["sealed_frame"].push_back(Seed().u64(0).u8(0).u8(0).u8(0).u8(2).piece(chat).u8(0).u8(1).u8(0).u8(1).piece(control_msgs()[11]));
  // Counter 5000 opens first; ops 2 then move the base down to 903 and 904, far behind it, and op
  // 3 adds a 40-byte forgery that must never open.
  c["sealed_frame"].push_back(Seed().u64(5000).u8(0).u8(0).u8(0).u8(4).piece({}).u8(2).u64(903).u8(1).piece(chat)
                                  .u8(2).u64(904).u8(1).piece(chat).u8(3).piece(Bytes(40, 9)));
  // Base UINT64_MAX - 1 plus offset 1 gives counter UINT64_MAX, the case where the state's counter
  // cannot be one past the highest opened.
  c["sealed_frame"].push_back(Seed().u64(UINT64_MAX - 1).u8(0).u8(1).u8(0).u8(3).piece(file_msgs()[2]));

  // Handshake: [flags][stream]; flags 4 reads as the host, else as the viewer.
  c["handshake"].push_back(Seed().u8(0).frame(control(net::AuthFinish{Bytes(33, 0x41), Bytes(32, 3), {}, {}})));
  // Flags 3 read as the viewer with pairing on and a pinned key; the pipe delivers 1 + 3/8 = 1
  // byte at a time.
  c["handshake"].push_back(Seed().u8(3).frame(control(net::AuthResult{false, "no pairing", std::nullopt, "no_pairing"})));
  {
    auto viewer = identity(0x31);
    auto spake = crypto::spake2_start_viewer(crypto::as_bytes("correct horse"));
    auto transcript = crypto::viewer_auth_transcript("123456789", false, spake.message);
    // Signed over the same transcript as_host rebuilds (target 123456789, pairing false), so
    // signature verification succeeds and fuzzing starts past it, at name cleaning and the SPAKE2
    // finish.
    net::AuthStart start{bytes_of(spake.message), 1, "Laptop", bytes_of(viewer.public_key()),
                         bytes_of(viewer.sign(transcript)), false};
    c["handshake"].push_back(Seed().u8(4).frame(control(start)));
    // Flags 12 read as the host in chunks of 1 + 12/8 = 2 bytes; as_host decodes the AuthFinish
    // and returns because it is not an AuthStart.
    c["handshake"].push_back(Seed().u8(4 | 8).frame(control(net::AuthFinish{{}, Bytes(32, 5), {}, {}})));
  }

  // Relay admissions: token (field 2) and session key (field 3), with the address a client may copy.
  {
    Bytes admission;
    net::wire::Writer w(admission);
    // Written field by field with the wire writer; token and session key equal the offer in the
    // relay_admission target, so this seed is admitted twice and then refused.
    w.key(1, net::wire::WireType::Len);
    w.len_prefixed(crypto::as_bytes(kRelay.relay_addr));
    w.key(2, net::wire::WireType::Len);
    w.len_prefixed(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    w.key(3, net::wire::WireType::Len);
    w.len_prefixed(crypto::as_bytes("session-1"));
    c["relay_admission"] = {admission};
  }

  c["passthrough"] = {passthrough_payload(3, 2), passthrough_payload(1, 1)};
  {
    // The h264 target takes crop index 1 % 4 = 1, the 15 by 15 crop of 16 by 16 pictures.
    Seed stream = Seed().u8(1);  // cropped to 15 x 15
    for (auto& unit : h264_units(16, 16, 3)) stream.piece(unit);
    c["h264"].push_back(stream);
    // Index 3 is the 47 by 31 crop, one pixel short of 48 by 32 in each direction.
    Seed wide = Seed().u8(3);  // cropped to 47 x 31
    for (auto& unit : h264_units(48, 32, 2)) wide.piece(unit);
    c["h264"].push_back(wide);
  }

  // Decoded pictures: [width][height][stride][format][bytes].
  c["decoded_picture"] = {Seed().u32(2).u32(2).u32(12).u8(0).raw(Bytes(20, 0x80)),
                          Seed().u32(3).u32(2).u32(4).u8(1).raw(Bytes(12, 0x80))};

  // One name per rule the cleaner keeps: traversal, a drive prefix with backslashes, a device name
  // with extension, non-ASCII UTF-8, trailing dots and spaces, and a directional formatting
  // character of the kind has_direction_mark looks for.
  for (std::string_view name : {"report.pdf", "../../etc/passwd", "C:\\Users\\me\\notes.txt", "CON.txt",
                                "caf\xC3\xA9 menu.txt", "trailing. . ", "invoice\xE2\x80\xAEtxt.exe"}) {
    c["received_name"].push_back(Bytes(name.begin(), name.end()));
  }

  {
    core::FileV1 file;
    file.version = 1;
    file.paired_devices.push_back({std::string(64, 'a'), "Laptop", 1'700'000'000, 1'700'000'100});
    file.paired_devices.push_back({std::string(64, 'b'), "Phone", 1'700'000'000, std::nullopt});
    file.pinned_hosts.push_back({"123456789", std::string(64, 'c'), "Office PC", 1'700'000'000});
    file.pairing = core::PairRec{"12345678", 1'700'000'600, 3};
    // One file made by the encoder, followed by a handwritten text whose device entry is an array
    // and whose pairing is null.
    auto text = *core::encode_trust_file(file);
    c["trust_json"].push_back(Bytes(text.begin(), text.end()));
    std::string_view arrays = R"({"version":1,"paired_devices":[["aa","n",1]],"pinned_hosts":[],"pairing":null})";
    c["trust_json"].push_back(Bytes(arrays.begin(), arrays.end()));
  }

  // Identity files: [flags: 1 current, 2 legacy, mode bits][current][legacy].
  c["identity_seed"] = {Seed().u8(1).piece(Bytes(32, 9)).piece({}),
                        Seed().u8(1 | 2).piece(Bytes(33, 9)).piece(Bytes(32, 7)),
                        Seed().u8(2 | 0x40).piece({}).piece(Bytes(32, 7))};

  // Server: [client][frame] ...; Register without a signature is signed by
  // the harness for its keys (seeds 0x51.., 0x52..); "#1" is client 1's PC ID.
  {
    // Public keys of the identities from fills 0x51 and 0x52, which the server harness signs
    // Register messages for.
    auto key0 = bytes_of(identity(0x51).public_key());
    auto key1 = bytes_of(identity(0x52).public_key());
    auto reg = [](const Bytes& key) { return rendezvous(net::Register{"", key, {}, 2, "0.1.0", {kLan}}); };
    c["server_frame"].push_back(Seed()
                                    .u8(0).piece(rendezvous(net::RegisterHello{key0}))
                                    .u8(0).piece(reg(key0))
                                    .u8(1).piece(rendezvous(net::RegisterHello{key1}))
                                    .u8(1).piece(reg(key1))
                                    .u8(0).piece(rendezvous(net::Keepalive{1}))
                                    .u8(0).piece(rendezvous(net::ConnectRequest{"#1", key0, {kLan}})));
    // A second script that sends a ConnectRequest before any hello, and a RegisterHello key of 31
    // bytes where the other seeds use 32.
    c["server_frame"].push_back(Seed()
                                    .u8(1).piece(rendezvous(net::ConnectRequest{"123456789", key1, {}}))
                                    .u8(1).piece(rendezvous(net::Register{"", key1, Bytes(64, 1), 1, "", {}}))
                                    .u8(1).piece(rendezvous(net::RegisterHello{Bytes(31, 1)}))
                                    .u8(0).piece(rendezvous(net::RegisterAck{"1", {}, true, ""})));
  }
  // Agent-control texts: [0 request / 1 reply][text].
  {
    using namespace control;
    // One kind byte, then the text with no length, so the text runs to the end of the input.
    auto text = [](std::uint8_t kind, std::string_view s) -> Bytes { return Seed().u8(kind).raw(s); };
    Status status{"0.1.0", "123456789", std::string(64, 'a'), true, "Laptop", Code{"12345678", 1'700'000'600},
                  {Device{std::string(64, 'b'), "Laptop", 1'700'000'000, std::nullopt}},
                  {Event{1, EventKind::Alert, "wrong password"}}};
    // Texts from write_request and write_reply mixed with handwritten ones: nested values, a quote
    // and control characters inside an error text, and the key changed given twice.
    c["agent_control"] = {text(0, write_request(UnpairRequest{std::string(64, 'b')})),
                          text(0, R"({"password":"p","cmd":"set_password","x":[1,{"y":null}]})"),
                          text(1, write_reply(status)),
                          text(1, write_reply(ErrorReply{"bad request: \"x\"\t\x01"})),
                          text(1, R"({"reply":"done","changed":true,"changed":false})")};
  }
  return c;
}

void write(const fs::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    // Exit code 2 marks a usage error, distinct from the exit 1 of a missing encoder.
    return 2;
  }
  const fs::path root = argv[1];
  // make_corpus runs to the end before the first folder is emptied, so a failure inside it leaves
  // the corpus on disk unchanged.
  for (const auto& [target, seeds] : make_corpus()) {
    const fs::path dir = root / target;
    // Emptying first drops seeds left over from an earlier, longer list; folders of names not in
    // the map are left alone.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Files are named by position, seed-0, seed-1 and so on, so reordering a list renames its
    // seeds.
    for (std::size_t i = 0; i < seeds.size(); ++i) write(dir / ("seed-" + std::to_string(i)), seeds[i]);
    std::printf("%-16s %zu seeds\n", target.c_str(), seeds.size());
  }
  return 0;
}
