#include <stdarg.h>
#include <stdio.h>

#include "control/control.h"

void control_local_time(struct tm *out)
{
    time_t now = control_clock(nullptr);
    localtime_r(&now, out);
}

void control_stamp(char *out, size_t size, const struct tm *t)
{
    snprintf(out, size, "%02d%02d%02d%02d%02d%02d", t->tm_year, t->tm_mon, t->tm_mday, t->tm_hour,
             t->tm_min, t->tm_sec);
}

void console_log(const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("%s\r\n", text);
}

void activity_log(const char *path, const char *fmt, ...)
{
    FILE *file = fopen(path, "a+t");
    if (!file)
        return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    struct tm t;
    control_local_time(&t);
    fprintf(file, "[%02d/%02d/%02d/ %02d:%02d:%02d]: %s\n", t.tm_year, t.tm_mon,
            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, text);
    fclose(file);
}
