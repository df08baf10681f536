/*
 * An empty path links constructor and destructor: creation failed, so nothing is removed.
 */
#include "base/testing/temp_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace base {

TempDir::TempDir(std::string_view prefix) {
  std::string name = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(name.data()) != nullptr) m_path = name;
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  // Passing this keeps a failed removal from throwing in the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace base
