/*
 * Defines the sine table that sine_lookup reads.
 */
#include "sine_table.h"

namespace torvu::support {

// With constinit, falling back to run-time initialisation fails to compile.
constinit const sine_table_s torvu_sine_tbl_f = make_sine_table();

}  // namespace torvu::support
