// Private helpers of the manager's implementation files; not part of the module's API.
#pragma once

#include <string>
#include <utility>

#include "app/connection/manager.h"

namespace zorv_cli_lib::connection {

template <typename F>
auto ConnectionManager::on_blocking(F&& job) -> base::Result<decltype(job()), std::string> {
  return m_pools->run_blocking(std::forward<F>(job));
}

}  // namespace zorv_cli_lib::connection
