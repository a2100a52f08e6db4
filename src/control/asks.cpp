// The run modes that ask a running capture: "-status" and "-stop". Each looks
// for the capture on its status channel first (by "-p", the channel of that
// port, which stays when the base directory is gone), then by its pid
// record.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "control/cmdline.h"
#include "control/control.h"
#include "live/local_socket.h"
#include "logctl/logctl.h"
#include "logctl/pidfile.h"
#include "logctl/port_holder.h"
#include "logctl/status.h"

// With "-p": the capture of ours that holds that port, found by its open
// descriptors, whatever its base directory (which goes to `base`); while the
// port is not there (a modem away after a reset), the one started for it,
// which waits for it. Said when it is not the one of "-d". The pid, or -1
// without "-p" or when no capture of ours holds the port or waits for it.
static pid_t control_port_capture(const struct control_settings *s, char *base, size_t size)
{
    const char *port = serial_port_name.load();
    if (!port)
        return -1;
    pid_t pid = logctl_port_holder(port, base, size);
    if (pid >= 0) {
        logctl_say_elsewhere(port, base, s->log_base_dir, pid);
        return pid;
    }
    struct stat st;
    if (stat(port, &st) == 0 && S_ISCHR(st.st_mode))
        return -1;
    pid = logctl_port_starter(port, base, size);
    if (pid >= 0)
        logctl_say_waiting(port, base, s->log_base_dir, pid);
    return pid;
}

int control_status(const struct control_settings *s)
{
    const char *port = serial_port_name.load();
    if (!port)
        return logctl_status_ask(s->log_base_dir);
    int status = logctl_status_ask_port(port, s->log_base_dir);
    if (status >= 0)
        return status;
    char base[1024];
    if (control_port_capture(s, base, sizeof base) >= 0)
        return logctl_status_ask(base);
    console_log("no capture of ours holds port <%s>", port);
    return 1;
}

// "-stop -p": the capture on the channel of the port, else the one the
// port's holder lookup finds, asked on its base directory's channel (which
// tells how it ended) or signalled. -1 when neither is there.
static int control_stop_port(const struct control_settings *s, const char *port)
{
    struct stat st;
    char name[64], base[1024];
    if (stat(port, &st) == 0 && S_ISCHR(st.st_mode)) {
        logctl_status_port_name(name, sizeof name, st.st_rdev);
        int status = logctl_stop_ask(name, port, s->log_base_dir);
        if (status >= 0)
            return status;
    }
    pid_t pid = control_port_capture(s, base, sizeof base);
    if (pid >= 0 && local_socket_name(name, sizeof name, "status", base) == 0) {
        int status = logctl_stop_ask(name, nullptr, base);
        if (status >= 0)
            return status;
    }
    return logctl_stop_pid(pid);
}

int control_stop(const struct control_settings *s)
{
    console_log("stop qualcomm serial log");
    const char *port = serial_port_name.load();
    int status = port ? control_stop_port(s, port) : -1;
    char name[64];
    int named = status < 0 ? logctl_status_name(name, sizeof name, s->log_base_dir, "stop") : 0;
    // A base directory out of sight is no proof that nothing runs there:
    // the stop ends as a refused one, and leaves the ports alone.
    if (named == -2)
        return 0;
    if (status < 0 && named == 0)
        status = logctl_stop_ask(name, nullptr, s->log_base_dir);
    if (status < 0)
        status = logctl_stop_other(s->log_base_dir);
    if (status >= 0)
        return status;
    // Nothing to stop: the port is opened and let go as log stop does
    // without a log (its line names the capture of ours that holds it).
    console_log("no capture runs in %s", s->log_base_dir);
    return qualcomm_serial_log_stop();
}
