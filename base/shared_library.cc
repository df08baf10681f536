/*
 * Opens a library and later reports, in one check, whether its entry points were found.
 */
#include "base/shared_library.h"

#include <fmt/format.h>

namespace base {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror describes the latest failure and is cleared by reading it.
    return fail(Error::other(fmt::format("cannot load {}: {}", soname, ::dlerror())));
  }
  return SharedLibrary(handle, soname);
}

Result<void> SharedLibrary::complete() const {
  if (m_missing.empty()) return {};
  return fail(Error::other(fmt::format("{} lacks {}", m_soname, m_missing)));
}

}  // namespace base
