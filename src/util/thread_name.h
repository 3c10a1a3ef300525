// Thread names.
//
// Linux keeps at most 15 bytes of a thread's name (what ps, top and gdb
// show); the full name is kept thread-local so that our own diagnostics can
// print it whole.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// Names the calling thread: the operating system gets the first 15 bytes
// (cut at a UTF-8 character boundary), current_thread_name() the whole name.
void set_current_thread_name(std::string_view name);

// The full name given to set_current_thread_name on this thread; empty when
// the thread was never named.
const std::string& current_thread_name();

// The first bytes of name that fit the operating system's limit of 15 bytes
// without splitting a UTF-8 character.
std::string_view os_thread_name_prefix(std::string_view name);

}  // namespace quorvane::util
