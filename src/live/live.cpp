// Starting and ending the live stream of a run.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "capture/capture.h"
#include "control/control.h"
#include "live/live.h"
#include "live/live_state.h"
#include "live/local_socket.h"
#include "storage/storage_record.h"

std::atomic<int> live_stopping{0};
static pthread_t live_thread;
static bool live_started;

static void live_release_all(void)
{
    if (live_listen_fd >= 0)
        close(live_listen_fd);
    if (live_wake_fd >= 0)
        close(live_wake_fd);
    live_listen_fd = live_wake_fd = -1;
    free(live_ring);
    live_ring = nullptr;
    live_wanted = 0;
}

// Each resource in turn; -1 after the console line of the one that failed.
static int live_acquire(const char *name)
{
    live_ring = static_cast<unsigned char *>(malloc(live_ring_size));
    if (!live_ring) {
        console_log("malloc %d bytes error, errno(%d)!", (int)live_ring_size, errno);
        return -1;
    }
    live_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (live_wake_fd < 0) {
        console_log("live stream eventfd error, errno(%d)", errno);
        return -1;
    }
    live_listen_fd = local_socket_listen(name, live_max_clients + 4);
    if (live_listen_fd < 0) {
        console_log("live stream socket <%s> error, errno(%d)", name, errno);
        return -1;
    }
    return 0;
}

int live_start(const char *name)
{
    if (live_acquire(name) < 0) {
        live_release_all();
        return -1;
    }
    live_ring_reset();
    live_feed_reset();
    live_clients_reset();
    live_stopping = 0;
    // Normal scheduling, inherited from the main thread: the clients never
    // come before the capture.
    int ret = pthread_create(&live_thread, nullptr, live_serve, nullptr);
    if (ret != 0) {
        console_log("pthread_create live thread create failed.  errno[%d]", ret);
        live_release_all();
        return -1;
    }
    live_started = true;
    live_serving = 1;
    console_log("live stream on local socket <%s>", name);
    return 0;
}

void live_stop(void)
{
    if (!live_started)
        return;
    // The stream is the capture's until it has ended.
    while (capture_active)
        usleep(10000);
    live_serving = 0;
    live_stopping = 1;
    live_wake();
    pthread_join(live_thread, nullptr);
    live_kept_release();
    // The last lines for the log's record (what the stop did not send) come
    // after the storage thread has ended.
    storage_record_drain();
    live_started = false;
    live_release_all();
}
