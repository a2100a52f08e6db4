/*
 * Counts events in captured console text by plain substring search, adding up single-client lines
 * and summary lines into one pair of totals.
 */
#include "harness/lines.h"

#include <stdio.h>

size_t count_in(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = 0; !part.empty() && (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

live_clients_said live_clients_in(const std::string &text)
{
    live_clients_said said;
    said.came = count_in(text, " connected, uid ");
    said.went = count_in(text, " left\r\n") + count_in(text, " ended at the stop\r\n");
    // The search resumes one character on, so a match that does not scan is passed over; both
    // numbers must parse before either is added.
    for (size_t at = 0; (at = text.find("live clients: ", at)) != std::string::npos; at++) {
        unsigned came, went;
        if (sscanf(text.c_str() + at, "live clients: %u more connected, %u more ended", &came, &went) == 2) {
            said.came += came;
            said.went += went;
        }
    }
    return said;
}
