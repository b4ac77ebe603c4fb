#pragma once
// Posting replies to the application's ports through the function it
// installed (zelkapp_store_post_fn). A post that finds no function, or that
// the application refuses, is logged and dropped; after zelkapp_shutdown
// nothing is posted, and nothing more is said about it.
//
// THREADING: post() may be called from any thread; installing and
// uninstalling are atomic.

#include <cstdint>

#include "value.hpp"

namespace zelk::ffi {

// Installs the application's post function; null uninstalls it (and so
// stops all posting).
void install_post_function(zk_post_fn post);

// What zelkapp_shutdown does: no post from now on, and no word about the
// messages dropped (until a post function is installed again).
void shut_down_posting();

// True when the application took the message.
bool post(std::int64_t port, Value message);

}  // namespace zelk::ffi
