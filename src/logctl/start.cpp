#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "control/control.h"
#include "logctl/answers.h"
#include "logctl/logctl.h"
#include "logctl/logdir.h"
#include "logctl/status.h"
#include "serial/serial.h"
#include "storage/storage_dir.h"
#include "storage/storage_record.h"

void logctl_name_log_dir(char *out, size_t size, const char *base_dir, const struct tm *t)
{
    char stamp[64];
    control_stamp(stamp, sizeof stamp, t);
    snprintf(out, size, "%s/qxdmlog_%s/", base_dir, stamp);
}

// What a reconnection needs again: the configuration as read at the start
// (the file may be gone by then), and the "-p" name, which the release of the
// port frees.
static const char *logctl_config_path;
static unsigned char *logctl_config;
static int32_t logctl_config_len;
static char *logctl_port_name;
// The modem took the configuration of this log and has not been told to stop.
static bool logctl_configured;

static int32_t logctl_play(void)
{
    return play_config_data(logctl_config_path, logctl_config, logctl_config_len);
}

int32_t logctl_stop_after_capture(void)
{
    if (!log_running || capture_port_waiting || !logctl_configured)
        return 1;
    console_log("capture ended, telling the modem to stop logging");
    if (logctl_port_name)
        free(serial_port_name.exchange(strdup(logctl_port_name)));
    return qualcomm_serial_log_stop();
}

// A port that another process holds while the modem is away is said once
// (with its holder), not on every try; so is one whose mode refuses us.
static bool logctl_held_said;

int32_t logctl_reconnect(void)
{
    if (!capture_port_waiting || !log_running)
        return 1;
    serial_close(); // the descriptor of the port that hung up
    logctl_status_port(-1);
    int ready = serial_port_ready(logctl_port_name);
    if (ready == 0 || (ready < 0 && logctl_held_said))
        return -1;
    logctl_held_said = ready < 0;
    if (logctl_port_name)
        free(serial_port_name.exchange(strdup(logctl_port_name)));
    // No flush: a modem that kept its configuration streams from the moment
    // its port is back, and those bytes are the capture's.
    if (serial_reopen() < 0)
        return -1;
    logctl_status_port(serial_fd);
    // Gone while the modem was away: the bytes then stay in memory.
    int dir = storage_open_log_dir();
    logctl_keep_in(dir);
    logctl_kept_lose(serial_take_discarded(), "came before its port was set up again");
    // From the playback's last read of the port on, nothing here touches
    // storage until the reader has the port again: a disk that holds up a
    // write or a close (a phone's FUSE storage) would leave the port unread.
    int32_t played = logctl_play();
    logctl_keep_in(-1);
    if (played < 0) {
        serial_close();
        if (dir >= 0)
            close(dir);
        logctl_answers_to_logs();
        return -1;
    }
    logctl_held_said = false;
    console_log("port back, capture goes on");
    logctl_kept_take(&capture_first_fd, &capture_first_bytes, &capture_first_len, &capture_first_lost);
    capture_port_back();
    // The storage thread records the return where its bytes begin.
    if (dir >= 0)
        close(dir);
    logctl_answers_to_logs();
    return 0;
}

// A start that went wrong leaves nothing behind: a modem that was configured
// is told to stop again (unless it took no more requests), the empty log
// directory goes, and the port is released.
static int32_t log_start_error(bool configured)
{
    logctl_answers_to_logs();
    if (configured && logctl_playback_sent() > 0)
        logctl_send_stop_packets();
    logctl_kept_drop();
    capture_unprepare();
    int dir = capture_dir_fd.exchange(-1);
    if (dir >= 0) {
        storage_record_discard(dir);
        close(dir);
        logctl_remove_log_dir();
    }
    console_log("Log start error.");
    serial_close();
    return -1;
}

// Read before the port is opened: a file that cannot be a configuration
// leaves the modem untouched.
static int32_t logctl_config_read(const char *config_path)
{
    free(logctl_config);
    logctl_config = nullptr;
    logctl_config_path = config_path;
    return logctl_config_load(config_path, &logctl_config, &logctl_config_len);
}

static int32_t logctl_configure(void)
{
    int32_t played = logctl_play();
    if (played == 1)
        console_log("stop signal during log start, modem configuration cut short");
    return played;
}

int32_t qualcomm_serial_log_start(const char *config_path, const char *base_dir)
{
    log_running = 1;
    // Before the configuration: a status asked meanwhile is answered once it
    // ends, and says since when the log runs.
    capture_stats_begin();
    const char *name = serial_port_name.load();
    free(logctl_port_name);
    logctl_port_name = name ? strdup(name) : nullptr;
    snprintf(activity_log_path, sizeof activity_log_path, "%s/%s", base_dir, "trevalon_log.txt");
    // Before the modem is touched: a start that cannot write must not turn
    // the modem's logging on.
    if (logctl_make_log_dir(base_dir) < 0 || logctl_config_read(config_path) < 0)
        return log_start_error(false);
    capture_prepare();
    // What earlier opens let go is not this start's.
    serial_take_discarded();
    if (serial_find_and_open() < 0)
        return log_start_error(false);
    logctl_status_port(serial_fd);
    // A modem left logging (by a capture that was killed, or a stop that
    // found none) streams already: the flush cuts one of its frames, and the
    // capture's first bytes may be that frame's tail.
    capture_first_cut = serial_take_discarded() + (uint64_t)serial_flush(serial_fd);
    logctl_keep_in(capture_dir_fd.load());
    // From the playback's last read of the port on, nothing here touches
    // storage until the reader is started (see logctl_reconnect).
    int32_t played = logctl_configure();
    if (played != 0)
        return log_start_error(played > 0);
    console_log("Log startted, config<%s>, log dir<%s>", config_path, log_dir);
    logctl_configured = true;
    logctl_kept_take(&capture_first_fd, &capture_first_bytes, &capture_first_len, &capture_first_lost);
    capture_active = 1;
    int ret = control_thread_start(&log_thread_id, log_thread, 99);
    if (ret != 0) {
        capture_active = 0;
        console_log("pthread_create log thread create failed.  errno[%d]", ret);
        return log_start_error(true);
    }
    logctl_answers_to_logs();
    return 0;
}
