// The identity record of the tests that do not check signatures: fixed names, a made-up team
// and made-up digests, the same in every test binary of the TUN client, the helper and the
// layers above them. Tests whose peers check the build's signatures install the build's
// record instead (helper_fixture.h).
#pragma once

namespace zorv_tun::testing {

// Installs the test identity record once per process; later calls, and calls after another
// record was installed, change nothing.
void install_test_identity();

}  // namespace zorv_tun::testing
