/*
 * Reads a sealed control stream ahead of its consumer. A task reads each frame, opens a small one
 * at once on the strand and hands a large one to a queue that one blocking-pool job at a time
 * drains. For each frame the consumer gets a one-place channel, through a channel of at most
 * kAhead such slots. Slots are queued in read order and next() awaits each in turn, so frames come
 * out in stream order however the openings interleave.
 */
#include "link/sealed_frame_reader.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "blocking_pool.hpp"

namespace zelk::core {
namespace {

using Result = SealedFrameReader::Result;

Result open_result(CipherState& state, std::vector<std::uint8_t> sealed) {
  auto opened = open_frame(state, std::move(sealed));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::optional<OpenedFrame>(std::move(*opened));
}

// Large frames waiting to be opened, in order, and whether a job on the pool
// is already on its way to open them.
class OpenQueue : public std::enable_shared_from_this<OpenQueue> {
 public:
  explicit OpenQueue(std::shared_ptr<CipherState> state) : state_(std::move(state)) {}

  // Queues the frame and posts a pool job only when none is running; a running job will reach this
  // frame too, so a burst of large frames costs one hand-over.
  void open(std::vector<std::uint8_t> sealed, zelk::Sender<Result> opened) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back({std::move(sealed), std::move(opened)});
      if (running_) return;
      running_ = true;
    }
    asio::post(blocking_executor(), [self = shared_from_this()] { self->run(); });
  }

 private:
  struct Waiting {
    std::vector<std::uint8_t> sealed;
    zelk::Sender<Result> opened;
  };

  void run() {
    for (;;) {
      Waiting next;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          // Cleared under the same lock that open() checks, so a frame queued after this point
          // always starts a new job.
          running_ = false;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      next.opened.try_send(open_result(*state_, std::move(next.sealed)));
    }
  }

  const std::shared_ptr<CipherState> state_;
  std::mutex mu_;
  std::deque<Waiting> waiting_;
  bool running_ = false;
};

asio::awaitable<void> read_ahead(std::unique_ptr<net::RecvStream> in, std::shared_ptr<CipherState> state,
                                 std::shared_ptr<PixelBufferPool> buffers, zelk::Sender<zelk::Receiver<Result>> out) {
  auto opener = std::make_shared<OpenQueue>(state);
  // A large frame is mostly followed by another as long (the chunks of a
  // file); after a small one the stream may go quiet, and a small frame needs
  // no large buffer.
  std::size_t last_large = 0;
  for (;;) {
    // Each frame gets its own channel of one: the receiving end goes to next() in read order, and
    // the sender goes to wherever the frame is opened.
    auto [opened, slot] = zelk::make_channel<Result>(1);
    std::vector<std::uint8_t> buffer;
    // After a large frame the next read takes a pooled buffer of that size; after a small one it
    // starts empty.
    if (last_large) buffer = buffers->take(last_large);
    auto body = co_await read_sealed(*in, std::move(buffer));
    // An error or the clean end is the stream's last slot; the task stops once that slot is sent.
    const bool last = !body || !*body;
    if (!body) {
      opened.try_send(std::unexpected(std::move(body.error())));
    } else if (!*body) {
      opened.try_send(std::optional<OpenedFrame>{});
    } else if ((*body)->size() < kOpenOffStrand) {
      last_large = 0;
      opened.try_send(open_result(*state, std::move(**body)));
    } else {
      last_large = (*body)->size();
      opener->open(std::move(**body), std::move(opened));
    }
    // Waits while kAhead slots are unread, which bounds the read-ahead; a failed send also ends
    // the task.
    if (!co_await out.send(std::move(slot)) || last) co_return;
  }
}

}  // namespace

SealedFrameReader::SealedFrameReader(std::unique_ptr<net::RecvStream> in, std::shared_ptr<CipherState> state)
    : in_(std::move(in)), state_(std::move(state)), buffers_(std::make_shared<PixelBufferPool>(kAhead)) {}

asio::awaitable<Result> SealedFrameReader::next() {
  if (!frames_) {
    auto [to_reader, frames] = zelk::make_channel<Slot>(kAhead);
    frames_.emplace(std::move(frames));
    reading_ = zelk::spawn_task(co_await asio::this_coro::executor,
                                read_ahead(std::move(in_), state_, buffers_, std::move(to_reader)),
                                "control stream read-ahead");
  }
  std::optional<Slot> slot = co_await frames_->recv();
  // The slot channel closing without a slot reads as a closed stream.
  if (!slot) co_return std::unexpected(EngineError::stream_closed());
  std::optional<Result> frame = co_await slot->recv();
  // An opening that never ran: the pool stopped with the process.
  if (!frame) co_return std::unexpected(EngineError::stream_closed());
  co_return std::move(*frame);
}

void SealedFrameReader::recycle(OpenedFrame frame) {
  std::vector<std::uint8_t> buffer = std::move(frame).release_buffer();
  // Only buffers large enough for a frame opened off the strand go back to the pool; smaller ones
  // are freed.
  if (buffer.capacity() >= kOpenOffStrand) buffers_->give_back(std::move(buffer));
}

}  // namespace zelk::core
