// The test bed's simulated modules answer, leave and come back at once, so
// the library's settling pauses (after a connect, around a firmware update)
// and retry pauses need not be waited out in full: a tenth of each keeps the
// order of events the same. A test of a real pause sets the divisor back to 1.
#include "CommUtil_Helper.h"

namespace
{
const bool g_shortPauses = (CommUtil_SetSleepDivisor(10), true);
}
