// Which files the checker takes from a log directory, and in which order.
#include <gtest/gtest.h>

#include "diagcheck/inputs.h"
#include "test_util.h"

// Tables check the three steps that turn a log directory into a list of captures: filtering names,
// reading the activity log, and ordering the names by it. The list that inputs_logged_names
// returns has the form inputs_order takes as its second argument.
TEST(DiagcheckInputs, CaptureNames)
{
    // A name needs a time stamp in digits, optionally an underscore with at least one digit, and
    // .qmdl at the very end. Stamps of 12 and 13 digits both pass.
    const std::pair<const char *, bool> cases[] = {
        {"1240205140709.qmdl", true},   {"1240205140709_1.qmdl", true},
        {"991131235959.qmdl", true},    {"1240205140709_12.qmdl", true},
        {"1240205140709.qmdl.bak", false}, {"notes.qmdl", false},
        {".qmdl", false},               {"1240205140709_.qmdl", false},
        {"1240205140709_a.qmdl", false}, {"_1.qmdl", false},
        {"1240205140709", false},       {"trevalon_log.txt", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.second, inputs_is_capture_name(c.first)) << c.first;
}

TEST(DiagcheckInputs, Order)
{
    // In the second row text order would put 1000001000000 first, yet the 12-digit stamp is the
    // older. In the last row 709_1 is not logged but follows its logged sibling 709, ahead of 703.
    struct row {
        const char *name;
        std::vector<std::string> logged, names, ordered;
    } cases[] = {
        {"by time stamp, numbered after plain",
         {},
         {"1240205140710.qmdl", "1240205140709_10.qmdl", "1240205140709.qmdl", "1240205140709_2.qmdl"},
         {"1240205140709.qmdl", "1240205140709_2.qmdl", "1240205140709_10.qmdl", "1240205140710.qmdl"}},
        {"a shorter time stamp is older",
         {},
         {"1000001000000.qmdl", "991131235959.qmdl"},
         {"991131235959.qmdl", "1000001000000.qmdl"}},
        {"activity log order wins, the rest by time after it",
         {"1240205140709.qmdl", "1240205140703.qmdl", "1240205140703_1.qmdl"},
         {"1240205140701.qmdl", "1240205140703_1.qmdl", "1240205140703.qmdl", "1240205140709.qmdl"},
         {"1240205140709.qmdl", "1240205140703.qmdl", "1240205140703_1.qmdl", "1240205140701.qmdl"}},
        {"a logged name whose number is missing orders its siblings",
         {"1240205140709.qmdl", "1240205140703.qmdl"},
         {"1240205140703_1.qmdl", "1240205140709_1.qmdl", "1240205140703.qmdl", "1240205140709.qmdl"},
         {"1240205140709.qmdl", "1240205140709_1.qmdl", "1240205140703.qmdl", "1240205140703_1.qmdl"}},
    };
    for (row &c : cases) {
        // Sorts `names` in place, which is why the loop takes its rows by non-const reference.
        inputs_order(c.names, c.logged);
        EXPECT_EQ(c.ordered, c.names) << c.name;
    }
}

TEST(DiagcheckInputs, LoggedNames)
{
    temp_dir dir;
    std::string log = dir.path + "/trevalon_log.txt";
    // Beside plain entries this holds another directory's capture, a line ending in \r\n, a
    // repeated name and a file that is no capture.
    write_file(log,
               "[124/02/05/ 14:07:05]: log started!\n"
               "[124/02/05/ 14:07:05]: log file: ./qxdmlog/qxdmlog_1240205140705/1240205140709.qmdl\n"
               "[124/02/05/ 14:07:06]: log file: /sdcard/qxdmlog/qxdmlog_1240205140000/1240205140001.qmdl\n"
               "[124/02/05/ 14:07:07]: log file: qxdmlog_1240205140705/1240205140703.qmdl\r\n"
               "[124/02/05/ 14:07:08]: log file: ./qxdmlog/qxdmlog_1240205140705/1240205140709.qmdl\n"
               "[124/02/05/ 14:07:08]: log file: ./qxdmlog/qxdmlog_1240205140705/junk.txt\n"
               "[124/02/05/ 14:07:09]: log stopped!\n");
    // The repeated 709 keeps its first place only, and the \r is gone from 703.
    std::vector<std::string> expect = {"1240205140709.qmdl", "1240205140703.qmdl"};
    EXPECT_EQ(expect, inputs_logged_names(log, "qxdmlog_1240205140705"));
    // A missing log gives an empty list, so ordering falls back to time stamps.
    EXPECT_TRUE(inputs_logged_names(dir.path + "/absent.txt", "qxdmlog_1240205140705").empty());
}
