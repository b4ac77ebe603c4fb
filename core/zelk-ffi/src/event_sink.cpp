/*
 * Each add posts one encoded event wrapped as success; the shared Closer posts the end of stream
 * when its last sink goes.
 */
#include "event_sink.hpp"

#include "post.hpp"

namespace zelk::ffi {

// Runs once, when the last sink or locked watch holding this Closer is destroyed.
EventSink::Closer::~Closer() { post(port, end_of_stream()); }

bool EventSink::add(FfiSessionEvent event) const { return post(closer_->port, success(encode_session_event(std::move(event)))); }

EventSink::Watch EventSink::watch() const { return Watch(closer_); }

}  // namespace zelk::ffi
