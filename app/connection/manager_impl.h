// Private helpers of the manager's implementation files; not part of the module's API.
#pragma once

#include <exception>
#include <future>
#include <string>
#include <type_traits>

#include "app/connection/manager.h"

namespace zorv_cli_lib::connection {

template <typename F>
auto ConnectionManager::on_blocking(F&& job) -> base::Result<decltype(job()), std::string> {
  using R = decltype(job());
  std::future<R> future = m_pools->spawn_blocking(std::forward<F>(job));
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::exception& e) {
    return base::fail(std::string(e.what()));
  } catch (...) {
    return base::fail(std::string("unknown exception"));
  }
}

}  // namespace zorv_cli_lib::connection
