#include <unistd.h>

#include "capture/capture.h"
#include "control/control.h"
#include "logctl/logctl.h"
#include "serial/serial.h"

// Event reports off, log records off, messages off, then a subsystem command
// sent twice; each a complete framed request with its check sequence.
static const char *const stop_packets[] = {
    "60 00 12 6a  7e",
    "73 00 00 00  00 00 00 00    da 81 7e",
    "7d 5d 05 00  00 00 00 00    00 74 41 7e",
    "4b 04 0e 00  0d d3 7e",
    "4b 04 0e 00  0d d3 7e",
};

int32_t logctl_send_stop_packets(void)
{
    for (const char *packet : stop_packets) {
        if (serial_send_hex(packet) == 0) {
            serial_send_report();
            return 0;
        }
        usleep(100000);
    }
    return 1;
}

int32_t qualcomm_serial_log_stop(void)
{
    int32_t result = 0;
    // The capture may be making its directory again right now.
    char dir[1024];
    control_log_dir_copy(dir, sizeof dir);
    if (serial_find_and_open() >= 0) {
        if (log_running != 1) {
            result = 1;
        } else if (logctl_send_stop_packets()) {
            log_running = 0;
            console_log("Log stopped, dir<%s>.", dir);
            result = 1;
        } else if (!serial_port_alive()) {
            // The modem went away while it was being told: nothing is left
            // to switch off.
            log_running = 0;
            console_log("modem gone, log stopped, dir<%s>.", dir);
            result = 1;
        }
    }
    if (!result)
        console_log("Log stop error.");
    // A capture of this process reads until it sees the log stopped and
    // releases the port itself as it ends.
    if (!capture_active)
        serial_close();
    return result;
}
