// A piece of a test run in a child process of its own: process-wide state it
// changes dies with the child, and a piece that never ends or keeps growing
// fails the test instead of hanging the suite.
#ifndef VYRSYSTEM_TESTS_CHILD_PROCESS_H
#define VYRSYSTEM_TESTS_CHILD_PROCESS_H

#include "bounded_wait.h"

#include <csignal>
#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The child's status when it did not end within the patience, or was given
// up on; either way it has been killed.
const int CHILD_ABANDONED = -1;
// The child's status when body threw.
const int CHILD_THREW = 125;

// Runs body in a child process and gives its exit status, 128 + the signal
// that ended it, or CHILD_ABANDONED. While the child runs, giveUp (when
// given) is asked about it now and then.
inline int exitStatusInChild(const std::function<int()>& body,
                             const std::function<bool(pid_t)>& giveUp = std::function<bool(pid_t)>())
{
    const pid_t child = fork();
    if (child == 0) {
        int status = CHILD_THREW;
        try {
            status = body();
        } catch (...) {
            // the status tells it threw
        }
        _exit(status);
    }
    if (child < 0)
        return CHILD_THREW;
    int status = 0;
    bool abandoned = false;
    const bool ended = eventually([&] {
        if (waitpid(child, &status, WNOHANG) == child)
            return true;
        abandoned = giveUp && giveUp(child);
        return abandoned;
    });
    if (!ended || abandoned) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return CHILD_ABANDONED;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif
