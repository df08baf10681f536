// A shared library that the program loads when it first needs it instead of at start: the
// loader then maps and relocates it, and all that it brings along, only in runs that use it,
// and the window's first picture never waits for it.
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "base/result.h"

namespace base {

class SharedLibrary {
 public:
  // Loads `soname` with every symbol bound at once, kept out of the global scope. The library
  // stays loaded for the rest of the process: the entry points taken from it are kept too.
  static Result<SharedLibrary> open(const char* soname);

  // Sets `slot` to the entry point `name`. A missing one leaves the slot empty and is
  // reported by `complete`.
  template <typename Function>
  void bind(Function& slot, const char* name) {
    static_assert(std::is_pointer_v<Function>, "an entry point is bound to a function pointer");
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's own contract
    slot = reinterpret_cast<Function>(::dlsym(m_handle, name));
    if (slot == nullptr && m_missing.empty()) m_missing = name;
  }

  // Whether every entry point asked for was found; else an error that names the first one
  // missing.
  [[nodiscard]] Result<void> complete() const;

 private:
  SharedLibrary(void* handle, const char* soname) : m_handle(handle), m_soname(soname) {}

  void* m_handle;
  std::string m_soname;
  std::string m_missing;
};

// The entry points `Api` of the library `soname`, loaded at the first call and then kept for
// the process; or why the library could not be loaded or set up, at every call. `bind` takes
// the entry points into the table (and may set the library up) and reports what failed. Each
// call site passes a lambda of its own, and so has a table of its own.
template <typename Api, typename Bind>
const Result<const Api*>& load_once(const char* soname, Bind bind) {
  static const Result<const Api*> loaded = [&]() -> Result<const Api*> {
    auto library = TRY(SharedLibrary::open(soname));
    static Api api;
    TRY_VOID(bind(library, api));
    return &api;
  }();
  return loaded;
}

}  // namespace base
