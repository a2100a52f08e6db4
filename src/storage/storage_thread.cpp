#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include "storage/storage.h"

// Normal scheduling, whatever the caller's (the capture thread is real-time):
// storage work never comes before the port. The stop signals are the main
// thread's.
int storage_thread_normal(pthread_t *id, void *(*entry)(void *), void *arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param param = {};
    pthread_attr_setschedparam(&attr, &param);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int ret = pthread_create(id, &attr, entry, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return ret;
}
