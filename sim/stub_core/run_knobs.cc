/*
 * Returns the "run" object of the knob file, or an empty object when either level is missing or
 * not an object.
 */
#include "sim/stub_core/run_knobs.h"

#include "sim/sim.h"

namespace zorv_stub_core {

base::json run_knobs() {
  const base::json knobs = zorv_sim::read_knobs(kKnobTool);
  if (!knobs.is_object()) return base::json::object();
  auto run = knobs.find("run");
  if (run == knobs.end() || !run->is_object()) return base::json::object();
  return *run;
}

}  // namespace zorv_stub_core
