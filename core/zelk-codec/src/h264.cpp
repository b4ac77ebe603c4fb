/*
 * Wraps OpenH264 behind VideoEncoder and VideoDecoder. The encoder is created unconfigured. Each
 * encode call checks the frame, converts its changed rows from Bgra8 into the I420 staging buffer
 * yuv_, configures OpenH264 on the first frame at the even-rounded size, and joins every NAL unit
 * produced into one payload. set_bitrate only stores the rate until that configure and afterwards
 * pushes it through SetOption. The decoder first refuses access units that misshapen rejects, then
 * decodes without delay and flushes when no picture came out. It converts the I420 result to
 * cropped Bgra8, reusing the buffer last passed to recycle.
 */
#include "h264.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "zelk/base/log.hpp"
#include "zelk/codec/codec_error.hpp"

namespace zelk::codec {
namespace {

constexpr std::string_view kLogTarget = "zelk_codec::h264";

// The configured frame rate; encode derives timestamps from a literal 30 per second, which matches
// it.
constexpr float kFrameRate = 30.0f;
// Used both as the NAL size cap and as the size-limited slice constraint in configure, so large
// pictures are cut into many slices.
constexpr unsigned kMaxSliceBytes = 8000;
// Upper bound on OpenH264's own encoder worker threads; see worker_threads.
constexpr unsigned kMaxThreads = 4;
// The largest picture the encoder is set up for: 3840 x 2160 either way up.
constexpr std::uint64_t kMaxLongSide = 3840;
constexpr std::uint64_t kMaxShortSide = 2160;

// Turns an OpenH264 status code into text; codes the switch does not name come out as "error <n>".
std::string describe(int status) {
  switch (status) {
    case cmInitParaError: return "invalid parameters";
    case cmUnknownReason: return "unknown reason";
    case cmMallocMemeError: return "out of memory";
    case cmInitExpected: return "not initialised";
    case cmUnsupportedData: return "unsupported data";
    default: return fmt::format("error {}", status);
  }
}

// DECODING_STATE is a set of flags.
std::string describe_decoding(long state) {
  // Every set flag is named in the table's order, joined by ", ", and the raw state follows in
  // hex. With dsRefLost and dsBitstreamError set, the text starts "reference lost, bitstream
  // error". A state with none of these bits reads "unknown state".
  static constexpr std::pair<long, std::string_view> kFlags[] = {
      {dsFramePending, "frame pending"},
      {dsRefLost, "reference lost"},
      {dsBitstreamError, "bitstream error"},
      {dsDepLayerLost, "dependent layer lost"},
      {dsNoParamSets, "no parameter sets"},
      {dsDataErrorConcealed, "data error concealed"},
      {dsRefListNullPtrs, "reference list incomplete"},
      {dsInvalidArgument, "invalid argument"},
      {dsInitialOptExpected, "not initialised"},
      {dsOutOfMemory, "out of memory"},
      {dsDstBufNeedExpan, "output buffer too small"},
  };
  std::string text;
  for (const auto& [flag, name] : kFlags) {
    if ((state & flag) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return fmt::format("{} (state 0x{:x})", text.empty() ? "unknown state" : text, state);
}

// Prefixes for every OpenH264 failure; the size-limit test matches on "openh264 encode failed: ".
Error encode_failed(std::string_view why) { return Error::text(fmt::format("openh264 encode failed: {}", why)); }
Error decode_failed(std::string_view why) { return Error::text(fmt::format("openh264 decode failed: {}", why)); }

// Why an Annex B access unit is not shaped as one picture, or nothing. Ours
// hold parameter sets (and perhaps SEI or a delimiter) first, then the slices
// of one picture, all IDR or all not. OpenH264 2.3's decoder reads past its
// buffers or through a null pointer on some units with parameter sets after
// slices (found by fuzzing), so a unit shaped otherwise never reaches it.
// Every frame passes through here: start codes are found with memchr, which
// is many times faster than a byte loop over a large keyframe.
std::optional<std::string> misshapen(std::span<const std::uint8_t> au) {
  // Too short to judge, so such a unit goes on to the decoder unchecked.
  if (au.size() < 4) return std::nullopt;  // no room for a start code and a NAL header
  int slices = 0;  // the NAL type of the slices so far
  const std::uint8_t* const end = au.data() + au.size();
  // one starts two bytes in, so one[-1] and one[-2] are always inside the buffer. memchr stops one
  // byte short of the end, so a found 1 always has a header byte one[1] after it. Example: for
  // {0,0,0,1,0x65,...} the search from index 2 finds the 1 at index 3, indices 1 and 2 are zero,
  // and 0x65 & 0x1f gives type 5.
  for (const std::uint8_t* one = au.data() + 2; one + 1 < end; ++one) {
    one = static_cast<const std::uint8_t*>(std::memchr(one, 1, static_cast<std::size_t>(end - 1 - one)));
    if (!one) break;
    // A 1 not preceded by two zeros lies inside a NAL payload; H.264 emulation prevention keeps 00
    // 00 01 out of payloads. A four-byte start code ends in the same three bytes and is found the
    // same way.
    if (one[-1] != 0 || one[-2] != 0) continue;
    const int type = one[1] & 0x1f;
    switch (type) {
      // Types 1 and 5 are non-IDR and IDR slices; the first slice fixes which kind the whole
      // picture must be.
      case 1:
      case 5:
        if (slices != 0 && slices != type) return "H.264 access unit mixes IDR and other slices";
        slices = type;
        break;
      // SEI, SPS, PPS and the access unit delimiter are accepted only before the first slice.
      case 6:
      case 7:
      case 8:
      case 9:
        if (slices != 0) return fmt::format("H.264 access unit has NAL unit type {} after its slices", type);
        break;
      case 12: break;  // filler, wherever it stands
      // Every other type, reserved ones and type 0 included, refuses the unit at the first such
      // NAL.
      default: return fmt::format("H.264 access unit has NAL unit type {}", type);
    }
  }
  return std::nullopt;
}

// Example: 50'000 becomes 100'000 and 200'000'000 becomes 100'000'000.
std::uint32_t clamp_encoder_bitrate(std::uint32_t bps) {
  return std::clamp(bps, kMinEncoderBitrate, kMaxEncoderBitrate);
}

// Either orientation: 3840x16 and 16x3840 fit, while 2162x2162 fails because its short side
// exceeds 2160.
bool fits_encoder(std::uint64_t w, std::uint64_t h) {
  return std::max(w, h) <= kMaxLongSide && std::min(w, h) <= kMaxShortSide;
}

// hardware_concurrency may report 0 when unknown, which becomes one thread; otherwise the count is
// capped, so 16 cores give 4.
int worker_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(n == 0 ? 1 : std::min(n, kMaxThreads));
}

}  // namespace

// ---- encoder ----

void H264Encoder::Release::operator()(ISVCEncoder* e) const {
  // Uninitialize comes before WelsDestroySVCEncoder; the decoder's deleter below keeps the same
  // order.
  e->Uninitialize();
  WelsDestroySVCEncoder(e);
}

// Receives a rate already clamped by create; threads_ is fixed here for every later configure.
H264Encoder::H264Encoder(std::unique_ptr<ISVCEncoder, Release> encoder, std::uint32_t width, std::uint32_t height,
                         std::uint32_t bitrate)
    : encoder_(std::move(encoder)), threads_(worker_threads()), width_(width), height_(height), bitrate_(bitrate) {
  // A size the encoder refuses anyway gets no staging buffer: its first frame
  // fails, and a nonsensical size must not cost gigabytes first.
  if (fits_encoder(even_up(width), even_up(height))) yuv_ = new_yuv_buffer(width, height);
}

H264Encoder::~H264Encoder() = default;

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t bitrate) {
  // Checked before OpenH264 is touched, so a zero size creates no library object and reads
  // "malformed encoded frame: zero frame dimension".
  if (width == 0 || height == 0) return fail(CodecError::malformed("zero frame dimension"));
  ISVCEncoder* raw = nullptr;
  const int rc = WelsCreateSVCEncoder(&raw);
  if (rc != 0 || raw == nullptr) {
    // A zero status with a null encoder still counts as failure and is described as unknown
    // reason.
    return std::unexpected(Error::text("openh264 encoder init failed: " + describe(rc == 0 ? cmUnknownReason : rc)));
  }
  std::unique_ptr<ISVCEncoder, Release> encoder(raw);
  // Clamped here, so bitrate() never reports a value outside the limits.
  return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(encoder), width, height, clamp_encoder_bitrate(bitrate)));
}

// Called from encode with the even-rounded size until a configure succeeds; builds a full
// parameter set from defaults each time.
Result<void> H264Encoder::configure(std::uint64_t w, std::uint64_t h) {
  SEncParamExt p{};
  if (const int rc = encoder_->GetDefaultParams(&p); rc != 0) return std::unexpected(encode_failed(describe(rc)));
  // Screen content in real time with bitrate-mode rate control; frame skipping is off, so every
  // encode yields a picture even when the target cannot be met.
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iTargetBitrate = static_cast<int>(bitrate_);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = kFrameRate;
  p.bEnableFrameSkip = false;
  p.bEnableDenoise = false;
  // CONSTANT_ID keeps the same SPS and PPS ids across keyframes.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads_);
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableLongTermReference = false;
  p.iComplexityMode = LOW_COMPLEXITY;
  // No periodic IDR: keyframes come from the first frame, ForceIntraFrame and scene change
  // detection.
  p.uiIntraPeriod = 0;
  p.iLoopFilterDisableIdc = 0;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iLtrMarkPeriod = 30;
  p.uiMaxNalSize = kMaxSliceBytes;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(w);
  layer.iVideoHeight = static_cast<int>(h);
  layer.fFrameRate = kFrameRate;
  layer.iSpatialBitrate = static_cast<int>(bitrate_);
  layer.iMaxSpatialBitrate = static_cast<int>(bitrate_);
  layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  layer.sSliceArgument.uiSliceSizeConstraint = kMaxSliceBytes;

  // On the first successful call, InitializeExt runs with tracing silenced and then I420 is
  // selected as the input format.
  if (!initialised_) {
    // Quiet before InitializeExt too: its parameter warnings would go to stderr.
    int trace = 0;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    if (const int rc = encoder_->InitializeExt(&p); rc != 0) return std::unexpected(encode_failed(describe(rc)));
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    int format = videoFormatI420;
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
      return std::unexpected(encode_failed(describe(rc)));
    }
  } else {
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0) {
      return std::unexpected(encode_failed(describe(rc)));
    }
    encoder_->ForceIntraFrame(true);
  }
  // Reached only on success; a failed configure leaves initialised_ false, so the next frame tries
  // again.
  initialised_ = true;
  init_width_ = w;
  init_height_ = h;
  return {};
}

Result<EncodedFrame> H264Encoder::encode(const capture::CapturedFrame& frame, bool force_keyframe) {
  // Compared with the size given to create, not the even-rounded one: a 321x241 encoder takes
  // 321x241 frames.
  if (frame.width != width_ || frame.height != height_) {
    return fail(CodecError::size_mismatch(frame.width, frame.height, width_, height_));
  }
  if (frame.format != capture::PixelFormat::Bgra8) return fail(CodecError::malformed("H264Encoder expects BGRA8 input"));
  // The fit check must come before bgra_to_i420, because yuv_ was left empty by the constructor
  // when the size does not fit.
  const std::uint64_t w = even_up(width_), h = even_up(height_);
  if (!fits_encoder(w, h)) {
    return std::unexpected(encode_failed(
        fmt::format("picture {}x{} is larger than {}x{} ({}x{} upright)", w, h, kMaxLongSide, kMaxShortSide,
                    kMaxShortSide, kMaxLongSide)));
  }
  // The staging picture holds the last frame: only the rows that changed since
  // are converted again.
  const capture::RowSpan rows = staged_ ? frame.changed : capture::kAllRows;
  // A buffer shorter than stride*height is refused here, as is a stride one byte short of width*4
  // in the tests.
  if (!bgra_to_i420(yuv_, frame.data, frame.width, frame.height, frame.stride, rows)) {
    return fail(CodecError::malformed("frame buffer shorter than stride*height"));
  }
  // Set only after a successful conversion, so a refused first frame still leaves the next one
  // converted whole.
  staged_ = true;
  // The first frame is an IDR anyway.
  if (force_keyframe && frame_count_ > 0) encoder_->ForceIntraFrame(true);
  // Milliseconds at 30 frames per second: frame 1 is 33, frame 3 is 100. Every return above leaves
  // frame_count_ alone, so a refused frame does not advance it and the next good first frame is
  // still an IDR.
  const auto timestamp_ms = static_cast<long long>(frame_count_ * 1000 / 30);
  ++frame_count_;

  // w and h come from the fixed width_ and height_, so this runs until a configure succeeds and
  // not after.
  if (!initialised_ || init_width_ != w || init_height_ != h) {
    if (auto configured = configure(w, h); !configured) return std::unexpected(configured.error());
  }

  // Strides equal the rounded width and half of it, matching the tightly packed staging planes at
  // the even size.
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(w);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
  pic.pData[0] = yuv_.y.data();
  pic.pData[1] = yuv_.u.data();
  pic.pData[2] = yuv_.v.data();
  pic.iPicWidth = static_cast<int>(w);
  pic.iPicHeight = static_cast<int>(h);
  pic.uiTimeStamp = timestamp_ms;

  // Reset each frame; its layer buffers point into memory the encoder hands out and are copied
  // below before the next call.
  info_ = SFrameBSInfo{};
  if (const int rc = encoder_->EncodeFrame(&pic, &info_); rc != 0) return std::unexpected(encode_failed(describe(rc)));

  EncodedFrame out;
  // Each layer's NAL units lie back to back from pBsBuf, so the sum of pNalLengthInByte is the
  // span to copy. The payload is every layer's bytes in order, start codes included.
  for (int l = 0; l < info_.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info_.sLayerInfo[l];
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  // An encode that yields no bytes is reported as malformed instead of returning an empty payload.
  if (out.data.empty()) return fail(CodecError::malformed("encoder produced no NAL units"));
  out.keyframe = info_.eFrameType == videoFrameTypeIDR || info_.eFrameType == videoFrameTypeI;
  return out;
}

void H264Encoder::set_bitrate(std::uint32_t bits_per_second) {
  const std::uint32_t bps = clamp_encoder_bitrate(bits_per_second);
  // No change after clamping means no SetOption calls, e.g. 50'000 on an encoder already at
  // 100'000.
  if (bps == bitrate_) return;
  // OpenH264 takes options only once configured; until then the configuration
  // at the first frame carries the rate.
  if (!initialised_) {
    bitrate_ = bps;
    return;
  }
  // info serves as both the overall target and the overall maximum; layer_max sets the same value
  // as layer 0's own maximum.
  SBitrateInfo info{SPATIAL_LAYER_ALL, static_cast<int>(bps)};
  SBitrateInfo layer_max{SPATIAL_LAYER_0, static_cast<int>(bps)};
  // OpenH264 keeps the layer's own maximum apart from the overall one and
  // refuses a target above it (or a maximum below the target), so the limits
  // move first when the rate rises and last when it falls.
  int max_rc = 0, layer_rc = 0, target_rc = 0;
  auto set_limits = [&] {
    max_rc = encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &info);
    layer_rc = encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &layer_max);
  };
  // bps differs from bitrate_ here, so exactly one of the two set_limits calls runs. From 300'000
  // to 6'000'000 both maxima rise before the target; going back down, the target drops first and
  // the maxima follow.
  if (bps > bitrate_) set_limits();
  target_rc = encoder_->SetOption(ENCODER_OPTION_BITRATE, &info);
  if (bps < bitrate_) set_limits();
  // bitrate_ moves only when all three calls return 0; otherwise bitrate() keeps the old value and
  // a warning is logged.
  if (max_rc == 0 && layer_rc == 0 && target_rc == 0) {
    bitrate_ = bps;
  } else {
    log::warn(kLogTarget, fmt::format("zelk-codec: openh264 rejected bitrate change to {} bps", bps));
  }
}

// ---- decoder ----

void H264Decoder::Release::operator()(ISVCDecoder* d) const {
  d->Uninitialize();
  WelsDestroyDecoder(d);
}

// Crop sizes are stored without checks; 0 means the decoded size is handed out.
Result<std::unique_ptr<H264Decoder>> H264Decoder::create(std::uint32_t crop_width, std::uint32_t crop_height) {
  auto init_failed = [](std::string why) { return std::unexpected(Error::text("openh264 decoder init failed: " + why)); };
  ISVCDecoder* raw = nullptr;
  if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) return init_failed("cannot create the decoder");
  std::unique_ptr<ISVCDecoder, Release> decoder(raw);
  SDecodingParam param{};
  // Concealment is disabled both here and again by option below, so damaged input ends in an error
  // state rather than a patched picture.
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (const long rc = decoder->Initialize(&param); rc != 0) return init_failed(describe(static_cast<int>(rc)));
  int trace = 0, threads = 0, concealment = ERROR_CON_DISABLE;
  // Silent tracing, thread count 0 and concealment off; a rejected option fails create, and the
  // decoder is released through its deleter.
  for (auto [option, value] : {std::pair{DECODER_OPTION_TRACE_LEVEL, &trace},
                               std::pair{DECODER_OPTION_NUM_OF_THREADS, &threads},
                               std::pair{DECODER_OPTION_ERROR_CON_IDC, &concealment}}) {
    if (const long rc = decoder->SetOption(option, value); rc != 0) return init_failed(describe(static_cast<int>(rc)));
  }
  return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(decoder), crop_width, crop_height));
}

Result<capture::CapturedFrame> H264Decoder::decode(std::span<const std::uint8_t> data) {
  if (data.empty()) return fail(CodecError::malformed("empty H.264 access unit"));
  // DecodeFrameNoDelay takes the length as an int, so larger units are refused before the cast.
  if (data.size() > INT_MAX) return std::unexpected(decode_failed("access unit too large"));
  // Runs on every unit before OpenH264 sees it; the reason becomes a malformed error, and the
  // decoder state is untouched, so later units still decode.
  if (auto why = misshapen(data)) return fail(CodecError::malformed(std::move(*why)));
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
  // Any state flag at all is reported as a failure, with the flags spelled out by
  // describe_decoding.
  if (state != dsErrorFree) return std::unexpected(decode_failed(describe_decoding(state)));
  // iBufferStatus 1 means a picture is ready; otherwise pictures still held in the decoder are
  // flushed out. With none remaining, as after a unit of only SPS and PPS, the call ends in
  // no_frame below.
  if (info.iBufferStatus != 1) {
    int remaining = 0;
    if (const long rc = decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining); rc != 0) {
      return std::unexpected(decode_failed(describe(static_cast<int>(rc))));
    }
    if (remaining > 0) {
      const DECODING_STATE flushed = decoder_->FlushFrame(planes, &info);
      if (flushed != dsErrorFree) return std::unexpected(decode_failed(describe_decoding(flushed)));
      if (info.iBufferStatus != 1) return std::unexpected(decode_failed("flush gave no picture"));
    }
  }
  // Gives a CodecError of kind NoFrame, which callers can tell apart from a decode failure.
  if (info.iBufferStatus != 1) return fail(CodecError::no_frame());

  const SSysMEMBuffer& pic = info.UsrData.sSystemBuffer;
  // Empty sizes, negative strides or a missing plane are refused before any length is derived from
  // them.
  if (pic.iWidth <= 0 || pic.iHeight <= 0 || pic.iStride[0] < 0 || pic.iStride[1] < 0 || !planes[0] || !planes[1] ||
      !planes[2]) {
    return fail(CodecError::malformed("decoded picture geometry inconsistent"));
  }
  // Safe casts after the checks above. Example for the lengths below: a y stride of 336 and a
  // height of 241 give a luma span of 336 * 241 bytes and 121 chroma rows.
  const auto width = static_cast<std::uint32_t>(pic.iWidth), height = static_cast<std::uint32_t>(pic.iHeight);
  const auto y_stride = static_cast<std::uint32_t>(pic.iStride[0]), c_stride = static_cast<std::uint32_t>(pic.iStride[1]);
  // Chroma has (height + 1) / 2 rows; an odd decoded height still owns its last one.
  const std::size_t y_len = std::size_t{y_stride} * height, c_len = std::size_t{c_stride} * ((height + 1) / 2);
  const I420View view{
      .y = {planes[0], y_len},
      .u = {planes[1], c_len},
      .v = {planes[2], c_len},
      .y_stride = y_stride,
      .u_stride = c_stride,
      .v_stride = c_stride,
      .width = width,
      .height = height,
  };
  // A non-zero crop from create wins over the decoded size, so 321x241 turns a decoded 322x242
  // picture into 321x241. spare_ is moved in, so a recycled buffer lends its memory to one picture
  // only.
  auto bgra =
      i420_to_bgra(view, crop_width_ ? crop_width_ : width, crop_height_ ? crop_height_ : height, std::move(spare_));
  // A failed conversion is reported with the same message as the geometry check above.
  if (!bgra) return fail(CodecError::malformed("decoded picture geometry inconsistent"));
  // Rows come out packed, with stride width * 4, and monitor set to 0.
  return capture::CapturedFrame{
      .data = std::move(bgra->bytes),
      .width = bgra->width,
      .height = bgra->height,
      .stride = bgra->width * 4,
      .monitor = 0,
      .format = capture::PixelFormat::Bgra8,
  };
}

// Replaces any buffer kept before; the next decode hands it to i420_to_bgra whatever its size or
// content.
void H264Decoder::recycle(std::vector<std::uint8_t> buffer) { spare_ = std::move(buffer); }

}  // namespace zelk::codec
