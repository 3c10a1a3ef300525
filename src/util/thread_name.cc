#include "util/thread_name.h"

#include <pthread.h>

namespace quorvane::util {
namespace {
thread_local std::string t_thread_name;
constexpr size_t kOsNameLimit = 15;
}  // namespace

std::string_view os_thread_name_prefix(std::string_view name) {
  if (name.size() <= kOsNameLimit) return name;
  size_t end = kOsNameLimit;
  // Step back over continuation bytes so no character is cut in half.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void set_current_thread_name(std::string_view name) {
  t_thread_name.assign(name);
  std::string os_name(os_thread_name_prefix(name));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace quorvane::util
