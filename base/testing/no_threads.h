// Makes thread creation fail for real in the calling process: the address space is capped
// just above what the process already maps, so a new thread's stack (megabytes) cannot be
// mapped while small allocations inside already reserved memory still work. For death tests:
// the cap stays for the rest of the process.
#pragma once

namespace base::testing {

// False when the cap could not be set.
bool leave_no_room_for_threads();

}  // namespace base::testing
