#include "guard/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <span>

#include "base/crypto.h"
#include "base/fs.h"

namespace zorv_cli_proxy_guard {

std::string_view source_json(RecoverySource source) {
  switch (source) {
    case RecoverySource::kWatchdog:
      return "watchdog";
    case RecoverySource::kStartup:
      return "startup";
    case RecoverySource::kSignal:
      return "signal";
  }
  return "watchdog";
}

RecoveryReport RecoveryReport::make(RecoveryStatus status, std::string endpoint,
                                    std::optional<std::string> current,
                                    std::optional<std::string> error, RecoverySource source) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return RecoveryReport{status,           std::move(endpoint), std::move(current),
                        std::move(error), ms < 0 ? 0 : static_cast<std::int64_t>(ms),
                        source};
}

base::ordered_json RecoveryReport::to_json() const {
  base::ordered_json value = base::ordered_json::object();
  value["status"] = zorv_cli_lib::proxy::lease::status_json(status);
  value["endpoint"] = endpoint;
  value["current"] = current ? base::ordered_json(*current) : base::ordered_json(nullptr);
  value["error"] = error ? base::ordered_json(*error) : base::ordered_json(nullptr);
  value["at"] = at;
  value["source"] = source_json(source);
  return value;
}

namespace lease {

base::Result<void> write_report(const std::filesystem::path& path, const RecoveryReport& report) {
  auto text = base::dump_pretty(report.to_json());
  if (!text) return base::fail(base::Error::invalid_data(text.error().message));
  if (!path.has_parent_path()) return base::fail(base::Error::invalid_input("path has no parent"));
  const auto dir = path.parent_path();
  TRY_VOID(zorv_cli_lib::proxy::lease::prepare_private_dir(dir));

  std::uint64_t suffix = 0;
  base::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&suffix), sizeof suffix));
  const auto temp = dir / fmt::format(".{}.tmp-{:x}", path.filename().string(), suffix);
  auto attempt = [&]() -> base::Result<void> {
    auto fd = TRY(base::open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    std::string_view rest = *text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::Error::from_errno(errno, "write " + temp.string()));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return base::fail(base::Error::from_errno(errno, "sync " + temp.string()));
    if (::close(fd.release()) != 0) {
      return base::fail(base::Error::from_errno(errno, "close " + temp.string()));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return base::fail(base::Error::from_errno(errno, "rename to " + path.string()));
    }
    return {};
  };
  auto result = attempt();
  if (!result) ::unlink(temp.c_str());
  return result;
}

}  // namespace lease
}  // namespace zorv_cli_proxy_guard
