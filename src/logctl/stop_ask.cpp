#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control/control.h"
#include "logctl/channel.h"
#include "logctl/pidfile.h"
#include "logctl/port_holder.h"
#include "logctl/status.h"

// The capture's own answer is the proof it is one: "stopping: <pid>" where
// the pid is the one the kernel names for the other end. Who else answers is
// not believed, and the caller falls back to the pid record.
int logctl_stop_ask(const char *name, const char *port, const char *base_dir)
{
    int64_t deadline = control_now_ms() + logctl_channel_wait_ms;
    int fd = logctl_channel_connect(name, deadline);
    if (fd < 0)
        return -1;
    pid_t peer = -1;
    char text[2048], v[1024];
    bool closed = false;
    size_t len = 0;
    // On the base directory's channel, a capture that left it is not asked.
    if (logctl_channel_trusted(fd, &peer) && (port || !logctl_base_moved_from(base_dir, peer)) &&
        logctl_channel_send(fd, "stop\n") == 0)
        len = logctl_channel_read(fd, text, sizeof text, 0, 2, deadline, &closed);
    text[len] = 0;
    logctl_answer_value(text, "refused", v, sizeof v);
    if (v[0]) {
        console_log("the capture on the status channel of %s refused the stop: %s",
                    port ? port : base_dir, v);
        close(fd);
        return 0;
    }
    logctl_answer_value(text, "stopping", v, sizeof v);
    if (!v[0] || strtol(v, nullptr, 10) != (long)peer) {
        close(fd);
        return -1;
    }
    logctl_answer_value(text, "base dir", v, sizeof v);
    if (port)
        logctl_say_elsewhere(port, v, base_dir, peer);
    console_log("stopping capture process %ld", (long)peer);
    // The capture keeps the connection until it has ended.
    len = logctl_channel_read(fd, text, sizeof text, len, 0, control_now_ms() + logctl_stop_wait_ms,
                              &closed);
    close(fd);
    if (!closed) {
        console_log("capture process %ld did not end", (long)peer);
        return 0;
    }
    // Its exit status, told before it went: whether the capture is whole.
    text[len] = 0;
    char losses[32];
    logctl_answer_value(text, "losses", losses, sizeof losses);
    logctl_answer_value(text, "ended", v, sizeof v);
    if (v[0] && strtol(v, nullptr, 10) == 0)
        console_log("capture process %ld ended, every byte kept", (long)peer);
    else if (v[0] && strcmp(losses, "0") == 0)
        // Its status says a failure that lost nothing (an older capture
        // tells no losses and is taken as one that lost bytes).
        console_log("capture process %ld ended with status %s, every byte kept; something else failed, such as "
                    "telling the modem to stop logging (its console says what)",
                    (long)peer, v);
    else if (v[0])
        console_log("capture process %ld ended with status %s: it could not keep every byte (its last "
                    "console line and its log's record say how many)",
                    (long)peer, v);
    return logctl_wait_ended(peer);
}
