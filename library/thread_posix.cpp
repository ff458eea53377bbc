// The pthreads layer under Thread.
#include "thread.h"

#include "crashhandler.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VyrSystem {

namespace {

// The nice step of one priority level: -2 (lowest) becomes nice +10,
// 2 (highest) nice -10, and the extremes reach the ends of the nice range.
const int NICE_PER_PRIORITY_LEVEL = 5;
const int NICE_MIN = -20;
const int NICE_MAX = 19;

pid_t currentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

} // namespace

bool NativeThread::create(Entry entry, void* argument)
{
    pthread_t created;
    if (CrashHandlerCreateThread(&created, entry, argument) != 0)
        return false;
    handle = created;
    valid = true;
    return true;
}

bool NativeThread::join()
{
    if (!valid || pthread_join(handle, nullptr) != 0)
        return false;
    valid = false;
    return true;
}

void NativeThread::detach()
{
    if (!valid)
        return;
    pthread_detach(handle);
    valid = false;
}

bool NativeThread::isCurrent() const
{
    return valid && pthread_equal(handle, pthread_self());
}

UINT32 NativeThread::currentId()
{
    return static_cast<UINT32>(currentTid());
}

void NativeThread::setCurrentPriority(int priority)
{
    if (priority == 0)
        return;
    errno = 0;
    int base = getpriority(PRIO_PROCESS, 0);
    if (base == -1 && errno != 0)
        base = 0;
    int nice = std::clamp(base - priority * NICE_PER_PRIORITY_LEVEL, NICE_MIN, NICE_MAX);
    // On Linux the nice value is per thread when addressed by thread id.
    // Raising the priority needs a privilege the process may lack (EPERM);
    // the thread then simply runs at the normal priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), nice);
}

} // namespace VyrSystem
