// Private record files: every record of the application is replaced whole or not at all and
// is readable by its owner only. Blocking; callable from any thread. None of these take a
// lock: a caller that reads, changes and writes a record holds its own lock across the steps.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zorv_cli_lib::fsutil {

// Replaces `target` atomically with a file of exactly `mode` holding exactly `bytes`: write
// to ".<name>.tmp-<random_suffix>" in the same folder (never through a symbolic link), full
// sync, chmod, rename, then sync the folder so that the rename itself survives a crash. On
// failure before the rename the temporary file is removed and the target is untouched. The
// folder must exist.
base::Result<void> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode);
// write_replacing with mode 0600: the form of every private record.
base::Result<void> write_private(const std::filesystem::path& target, std::string_view bytes);

// For a state file that several users' processes change under the file's own lock (the
// stand-ins' shared state): replaced atomically when this process may replace files in its
// folder, keeping the owner, group and mode the file had (`mode` for a new file); rewritten in
// place when it may write the file but not its folder (a user of a group allowed to change a
// root-owned record).
base::Result<void> write_shared(const std::filesystem::path& target, std::string_view bytes,
                                mode_t mode);

// Pretty JSON (two spaces, no final line break) through write_private.
base::Result<void> write_json(const std::filesystem::path& target, const base::json& value);
base::Result<void> write_json(const std::filesystem::path& target, const base::ordered_json& value);

// nullopt when the file does not exist; kInvalidData when it is not exactly one JSON value,
// repeats a member inside one object, or is larger than base::kMaxRecordBytes. Records are read
// by the strict record reader (base/json_record.h) alone.
base::Result<std::optional<base::json>> read_json(const std::filesystem::path& path);
// For records: objects keep their members as written, a repeated member included (see
// base/json_record.h), so that the record's reader can refuse a known member given twice.
base::Result<std::optional<base::ordered_json>> read_ordered_json(
    const std::filesystem::path& path);

// Removes the temporary files that writers killed before their rename left in `folder`
// (".<name>.tmp-" and 16 lower-case hex digits; files and links only, never followed, not
// below the folder). Only for a folder no other process is writing into at the time, such as
// the application's own data folder at start-up. The number removed; a missing folder is 0.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// Removes the folder and everything below it; a missing folder is success.
base::Result<void> remove_dir_if_exists(const std::filesystem::path& path);

// 16 lower-case hex digits from 8 secure random bytes.
std::string random_suffix();

}  // namespace zorv_cli_lib::fsutil
