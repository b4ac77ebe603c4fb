/*
 * Names the calling thread on Linux; on other platforms the name is dropped.
 */
#include "zelk/base/thread_name.hpp"

#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace zelk {

void name_this_thread(std::string_view name) {
#if defined(__linux__)
  // Linux thread names hold at most 15 bytes plus the terminator.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace zelk
