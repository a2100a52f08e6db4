/*
 * Checks the texts the program writes: console lines, activity-log lines and the stamp used in
 * names. Time-dependent tests first call pin_local_time, which makes control_clock return one
 * fixed moment, and then compare the output byte for byte.
 */
#include <gtest/gtest.h>

#include "harness/inproc.h"

static time_t pinned_time;
// Behaves as time() does: the moment is returned and also stored through the pointer unless that
// is null.
static time_t pinned_clock(time_t *out)
{
    if (out)
        *out = pinned_time;
    return pinned_time;
}

// Pins the local time to a given calendar moment (in UTC, so that the test
// does not depend on the machine's zone).
static void pin_local_time(int year, int mon, int day, int h, int m, int s)
{
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    // timegm reads the fields as UTC, and with TZ set to UTC the local time gives the same fields
    // back.
    pinned_time = timegm(&t);
    control_clock = pinned_clock;
}

// The limit of 255 characters does not include the CR LF, which is added after the cut.
TEST(Console, LineIsCutAt255AndEndsWithCrLf)
{
    console_capture console;
    console_log("%s", std::string(300, 'a').c_str());
    console_log("n=%d", 7);
    EXPECT_EQ(std::string(255, 'a') + "\r\nn=7\r\n", console.text());
}

// The second stamp is older than the first, yet its line comes behind it: lines stand in the order
// of the calls. The cut at 255 applies to the message without its stamp.
TEST(ActivityLog, TimeStampedLinesAreAppended)
{
    temp_dir dir;
    std::string path = dir.path + "/activity.txt";
    pin_local_time(2024, 2, 5, 14, 7, 9);
    activity_log(path.c_str(), "log started!");
    pin_local_time(2000, 0, 1, 0, 0, 0);
    activity_log(path.c_str(), "log file: %s", "x.qmdl");
    pin_local_time(2024, 11, 31, 23, 59, 59);
    activity_log(path.c_str(), "%s", std::string(300, 'b').c_str());
    EXPECT_EQ("[124/02/05/ 14:07:09]: log started!\n"
              "[100/00/01/ 00:00:00]: log file: x.qmdl\n"
              "[124/11/31/ 23:59:59]: " +
                  std::string(255, 'b') + "\n",
              read_file(path));
    // Gives the real clock back to the tests that follow.
    control_clock = time;
}

TEST(ActivityLog, MissingDirectoryIsSilent)
{
    temp_dir dir;
    std::string path = dir.path + "/missing/activity.txt";
    console_capture console;
    activity_log(path.c_str(), "log started!");
    EXPECT_EQ("", console.text());
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

// Fields are used as struct tm holds them, years since 1900 and months from 0, with two digits for
// the rest: 100, 00, 01, 00, 00, 00 becomes 1000001000000.
TEST(Stamp, RawFieldsOfLocalTime)
{
    struct tm t = {};
    t.tm_year = 100;
    t.tm_mday = 1;
    char out[64];
    control_stamp(out, sizeof out, &t);
    EXPECT_STREQ("1000001000000", out);
    t.tm_year = 124, t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 59;
    control_stamp(out, sizeof out, &t);
    EXPECT_STREQ("1241131235959", out);
}
