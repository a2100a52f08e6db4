#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>

#include "capture/capture.h"
#include "control/control.h"
#include "logctl/logctl.h"
#include "logctl/logdir.h"
#include "serial/serial.h"

void logctl_name_log_dir(char *out, size_t size, const char *base_dir, const struct tm *t)
{
    char stamp[64];
    control_stamp(stamp, sizeof stamp, t);
    snprintf(out, size, "%s/qxdmlog_%s/", base_dir, stamp);
}

void logctl_make_dirs(const char *dir)
{
    char prefix[1024];
    for (size_t pos = 1; pos < sizeof prefix && dir[pos]; pos++) {
        if (dir[pos] != '/' && dir[pos] != '\\')
            continue;
        memcpy(prefix, dir, pos);
        prefix[pos] = 0;
        mkdir(prefix, 0700);
    }
}

// What a reconnection needs again: the release of the port frees the "-p"
// name, so the log keeps a copy of its own.
static const char *logctl_config_path;
static char *logctl_port_name;

int32_t logctl_reconnect(void)
{
    if (!serial_port_ready(logctl_port_name))
        return -1;
    if (logctl_port_name)
        free(serial_port_name.exchange(strdup(logctl_port_name)));
    if (serial_find_and_open() < 0)
        return -1;
    int fd = serial_fd;
    if (fd >= 0) {
        tcflush(fd, TCIFLUSH);
        tcflush(fd, TCOFLUSH);
    }
    return play_config_script(logctl_config_path) == -1 ? -1 : 0;
}

static int32_t log_start_error(void)
{
    console_log("Log start error.");
    serial_close();
    return -1;
}

int32_t qualcomm_serial_log_start(const char *config_path, const char *base_dir)
{
    log_running = 1;
    logctl_config_path = config_path;
    const char *name = serial_port_name.load();
    free(logctl_port_name);
    logctl_port_name = name ? strdup(name) : nullptr;
    if (serial_find_and_open() < 0)
        return log_start_error();
    int fd = serial_fd;
    if (fd >= 0) {
        tcflush(fd, TCIFLUSH);
        tcflush(fd, TCOFLUSH);
    }
    if (play_config_script(config_path) == -1)
        return log_start_error();
    struct tm t;
    control_local_time(&t);
    logctl_name_log_dir(log_dir, sizeof log_dir, base_dir, &t);
    snprintf(activity_log_path, sizeof activity_log_path, "%s/%s", base_dir, "trevalon_log.txt");
    logctl_make_dirs(log_dir);
    console_log("Log startted, config<%s>, log dir<%s>", config_path, log_dir);
    capture_active = 1;
    int ret = control_thread_start(&log_thread_id, log_thread, 99);
    if (ret != 0) {
        capture_active = 0;
        console_log("pthread_create log thread create failed.  errno[%d]", ret);
        return log_start_error();
    }
    return 0;
}
