/*
 * Gives the profile commands bodies that do no work: each one ignores its arguments and returns
 * the failure built by `pending`, so no profile is read or changed and no event goes through the
 * shell. Callers get an ordinary error result and take their error path.
 */
#include "app/commands/commands.h"
#include "app/commands/pending.h"
#include "app/commands/profile_ops.h"

namespace zorv_cli_lib::commands {
AppResult<std::vector<Profile>> profiles_list(AppState&) { return base::fail(pending("x")); }
AppResult<std::optional<std::string>> profiles_active(AppState&) {
  return base::fail(pending("x"));
}
AppResult<void> profile_select(shell::Shell&, AppState&, const std::string&) {
  return base::fail(pending("x"));
}
AppResult<ProfileDetail> profile_detail(AppState&, const std::string&) {
  return base::fail(pending("x"));
}
AppResult<Profile> profile_rename(shell::Shell&, AppState&, const std::string&,
                                  const std::string&) {
  return base::fail(pending("x"));
}
AppResult<void> profile_remove(shell::Shell&, AppState&, const std::string&) {
  return base::fail(pending("x"));
}
AppResult<std::optional<Profile>> profile_find_duplicate_url(AppState&, const std::string&) {
  return base::fail(pending("x"));
}
AppResult<std::optional<Profile>> profile_find_duplicate_file(AppState&, const std::string&) {
  return base::fail(pending("x"));
}
AppResult<Profile> profile_import_url(shell::Shell&, AppState&, const std::string&) {
  return base::fail(pending("x"));
}
AppResult<Profile> profile_import_file(shell::Shell&, AppState&, const std::string&) {
  return base::fail(pending("x"));
}
// profile_refresh, profile_edit_url and refresh have the same signatures as the definitions in
// profile_refresh.cc. A program can link just one of the two files, because two definitions of the
// same function clash.
AppResult<Profile> profile_refresh(shell::Shell&, AppState&, const std::string&) {
  return base::fail(pending("x"));
}
AppResult<Profile> profile_edit_url(shell::Shell&, AppState&, const std::string&,
                                    const std::string&) {
  return base::fail(pending("x"));
}
AppResult<models::Profile> refresh(AppState&, const std::string&) {
  return base::fail(pending("x"));
}
}  // namespace zorv_cli_lib::commands
