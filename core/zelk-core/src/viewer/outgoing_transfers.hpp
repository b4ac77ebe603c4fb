#pragma once
// The files one side of a session sends, as the session keeps track of them:
// whose turn it is on the control stream, and what the peer answered.
//
// Turns: the receiver follows one file at a time, so a file's first frame
// goes out only after the previous file's last. take_turn() hands out places
// in line in the order the sends were started; dropping a Turn gives its
// place up.
//
// Answers: the receiver answers each file once, with FileError when it
// refuses the file or cannot store it (at any point of the transfer), or with
// FileAccept {resume_offset = size} once the whole file is stored and checked.
// A transfer watch()es its id before its offer goes out. The control readers
// hand every file message to take_answer() first: a FileError or FileAccept
// naming a file this side sends goes to that transfer (the oldest one still
// watching that id) and is never taken for news about a file arriving here;
// one naming a file this side sent earlier in the session is dropped.
//
// THREADING: shared by the session's senders and its control reader; every
// method may be called from any thread (a short mutex guards the state).

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "zelk/base/channel.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::core {

class OutgoingTransfers {
 public:
  using Answer = std::variant<net::FileAccept, net::FileError>;

  class Turn {
   public:
    Turn() = default;
    // Completes once every earlier place in line has been given up.
    asio::awaitable<void> wait();

   private:
    friend class OutgoingTransfers;
    Turn(zelk::Receiver<bool> before, zelk::Sender<bool> mine) : before_(std::move(before)), mine_(std::move(mine)) {}
    zelk::Receiver<bool> before_;  // closes when the previous place is given up
    zelk::Sender<bool> mine_;      // never carries a value; dropping it frees the next place
  };

  OutgoingTransfers();

  Turn take_turn();
  // The peer's answers about `transfer_id`, from now until the receiver is dropped.
  zelk::Receiver<Answer> watch(const std::string& transfer_id);
  // True when `msg` answers a file this side sends or sent (it was handed on
  // or dropped); false for everything else.
  bool take_answer(const net::FileMsg& msg);
  // No answer can come any more (the session's control reader has stopped):
  // transfers still waiting for one stop waiting, as if the peer were silent.
  void close();

  // Closes the answers when the reader that holds it is done.
  class ReaderScope {
   public:
    explicit ReaderScope(OutgoingTransfers& t) : t_(t) {}
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;
    ~ReaderScope() { t_.close(); }

   private:
    OutgoingTransfers& t_;
  };

 private:
  std::mutex mu_;
  zelk::Receiver<bool> last_;  // of the latest place in line
  std::map<std::string, std::deque<zelk::Sender<Answer>>> watching_;
  std::set<std::string> sent_;
  bool closed_ = false;
};

}  // namespace zelk::core
