// The driver's only exported symbol is ops_configure; it is defined with the
// rest of the entry in zel_core (where tests reach it without dlopen). This
// reference pulls it, and through its operations table the whole driver,
// out of the static library; the version script keeps every other symbol
// local.
#include "ruvex_ops.h"

namespace
{

__attribute__((used)) int (*const kEntry)(bio_dev *, void *) = ops_configure;

} // namespace
