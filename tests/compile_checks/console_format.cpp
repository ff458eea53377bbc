// Compiled by the test run as written, and once for each wrong call below,
// which the compiler must refuse: console formats are checked like printf's.
#include "cstring.h"
#include "verbose.h"

void logName(const cstring& name, int count)
{
#if defined(VYR_CHECK_PASS_CSTRING)
    VyrSystem::console()->outLn("Check", "%s", name);
#elif defined(VYR_CHECK_PASS_INT)
    VyrSystem::console()->error("Check", -1, "%s", count);
#elif defined(VYR_CHECK_MISSING_ARGUMENT)
    VyrSystem::console()->debugOut("Check", "%s %d", name.c_str());
#else
    VyrSystem::console()->outLn("Check", "%s", name.c_str());
    VyrSystem::console()->error("Check", -1, "%d", count);
    VyrSystem::console()->debugOut("Check", "%s %d", name.c_str(), count);
#endif
}
