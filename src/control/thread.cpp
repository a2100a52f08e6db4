#include <errno.h>
#include <sched.h>

#include "control/control.h"

int control_thread_start(pthread_t *id, void *(*entry)(void *), int priority)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The policy goes first: a priority is checked against the policy in force.
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    struct sched_param param;
    pthread_attr_getschedparam(&attr, &param);
    param.sched_priority = priority;
    pthread_attr_setschedparam(&attr, &param);
    // Without this the new thread inherits our scheduling and the real-time
    // policy above never takes effect.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int ret = pthread_create(id, &attr, entry, nullptr);
    if (ret == EPERM) {
        console_log("real-time priority %d refused, errno[%d]; thread runs with default "
                    "scheduling",
                    priority, ret);
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        ret = pthread_create(id, &attr, entry, nullptr);
    }
    pthread_attr_destroy(&attr);
    return ret;
}
