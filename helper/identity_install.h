// The helper's installer of the process identity record; called first thing in its entry.
#pragma once

namespace zorv_cli_helper::tun_identity {

// Installs the record once per process; later calls do nothing.
void install();

}  // namespace zorv_cli_helper::tun_identity
