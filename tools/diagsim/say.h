// Status lines on stdout, flushed at once: scripts and tests wait for them.
#pragma once

#include <stdarg.h>
#include <stdio.h>

__attribute__((format(printf, 1, 2))) inline void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}
