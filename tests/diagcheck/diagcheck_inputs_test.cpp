// Which files the checker takes from a log directory, and in which order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "diagcheck/activity.h"
#include "diagcheck/inputs.h"
#include "harness/files.h"

TEST(DiagcheckInputs, CaptureNames)
{
    // The accepted shape is a run of digits, then optionally an underscore with more digits, then
    // the extension at the very end. Time stamps of 12 and of 13 digits both count, since the year
    // part grows from 99 to 100 and beyond.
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
    // `logged` is the order the activity log gives, `names` the files as found, `ordered` the
    // expected result. Plain text sorting would fail the first two rows: it puts _10 before _2,
    // and 1000001000000 before 991131235959 although the shorter stamp is the older one.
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
        {"each file by its own line: a clock set back",
         {"1240205140710.qmdl", "1240205140711.qmdl", "1240205140707.qmdl", "1240205140710_1.qmdl"},
         {"1240205140710_1.qmdl", "1240205140707.qmdl", "1240205140711.qmdl", "1240205140710.qmdl"},
         {"1240205140710.qmdl", "1240205140711.qmdl", "1240205140707.qmdl", "1240205140710_1.qmdl"}},
        {"a logged name whose number is missing orders its siblings",
         {"1240205140709.qmdl", "1240205140703.qmdl"},
         {"1240205140703_1.qmdl", "1240205140709_1.qmdl", "1240205140703.qmdl", "1240205140709.qmdl"},
         {"1240205140709.qmdl", "1240205140709_1.qmdl", "1240205140703.qmdl", "1240205140703_1.qmdl"}},
    };
    for (row &c : cases) {
        // The names are sorted in place, which is why the loop takes its rows by non-const
        // reference.
        inputs_order(c.names, c.logged);
        EXPECT_EQ(c.ordered, c.names) << c.name;
    }
}

// The lines of one log among those of other logs of the same base directory.
TEST(DiagcheckInputs, ActivityOfOneLog)
{
    temp_dir dir;
    // Only the last directory name tells the two logs apart, and it is all that activity_read is
    // given below. The leading path differs from line to line, as a relative path, an absolute one
    // or none.
    const std::string mine = "./qxdmlog/qxdmlog_1240205140705/", other = "/sdcard/qxdmlog/qxdmlog_1240205140000/";
    // The two kinds of line that count as a loss: failed writes to a file, and a log directory
    // that vanished while the capture went on elsewhere.
    const std::string lost =
        "[124/02/05/ 14:07:20]: capture lost data in " + mine + "1240205140709.qmdl: 4 failed writes, errno(28)";
    const std::string gone =
        "[124/02/05/ 14:07:21]: log dir <" + mine + "> gone, capture goes on in " + mine + "1240205140721.qmdl";
    // Lines of both logs are mixed, with a file logged twice, a name that is no capture, and some
    // lines ending in a carriage return. Each line of the other log has a twin form in this one,
    // so taking one by mistake would change a list or the loss count.
    std::string log = "[124/02/05/ 14:07:05]: log started!\n"
                      "[124/02/05/ 14:07:05]: log file: " + mine + "1240205140709.qmdl\n"
                      "[124/02/05/ 14:07:06]: log file: " + other + "1240205140001.qmdl\n"
                      "[124/02/05/ 14:07:07]: log file: qxdmlog_1240205140705/1240205140703.qmdl\r\n"
                      "[124/02/05/ 14:07:08]: log file: " + mine + "1240205140709.qmdl\n"
                      "[124/02/05/ 14:07:08]: log file: " + mine + "junk.txt\n"
                      "[124/02/05/ 14:07:09]: log file removed: " + mine + "1240205140709.qmdl\n"
                      "[124/02/05/ 14:07:09]: log file removed: " + other + "1240205140001.qmdl\n" +
                      lost + "\n" + gone + "\r\n"
                      "[124/02/05/ 14:07:22]: capture lost data in " + other + "1240205140001.qmdl: 1 failed writes, errno(5)\n"
                      "[124/02/05/ 14:07:22]: log dir <" + other + "> gone, capture goes on in " + other + "1.qmdl\n"
                      "[124/02/05/ 14:07:23]: log stopped!\n";
    // Twelve repeats push the losses past the number that is kept, while the count must still take
    // them all.
    for (int i = 0; i < 12; i++)
        log += lost + "\n";
    write_file(dir.path + "/trevalon_log.txt", log);

    activity_record r = activity_read(dir.path + "/trevalon_log.txt", "qxdmlog_1240205140705", false);
    // 1240205140709.qmdl is logged twice but listed once, at its first place; junk.txt is left
    // out, and the name before a carriage return is still read whole.
    EXPECT_EQ(std::vector<std::string>({"1240205140709.qmdl", "1240205140703.qmdl"}), r.opened);
    EXPECT_EQ(std::vector<std::string>({"1240205140709.qmdl"}), r.removed);
    // One failed write line, one vanished directory and the twelve repeats make 14.
    EXPECT_EQ(14u, r.loss_count);
    ASSERT_EQ(ACTIVITY_LOSSES_KEPT, r.losses.size());
    // The kept losses are the earliest ones in log order, as whole lines without their line
    // ending; `gone` was written with a carriage return and must come back without it.
    EXPECT_EQ(lost, r.losses[0]);
    EXPECT_EQ(gone, r.losses[1]);
    EXPECT_EQ(lost, r.losses[2]);

    // A log that does not exist gives an empty record, and `r` is replaced as a whole, so nothing
    // of the first reading stays.
    r = activity_read(dir.path + "/absent.txt", "qxdmlog_1240205140705", false);
    EXPECT_TRUE(r.opened.empty() && r.removed.empty() && r.losses.empty());
    EXPECT_EQ(0u, r.loss_count);
}

// A log directory's own record comes before the activity log: its order,
// removals and losses are taken, with its files' identities after their
// names and the losses of bytes no file could take; without a record the
// activity log is read.
TEST(DiagcheckInputs, RecordBeforeActivityLog)
{
    temp_dir base;
    const std::string log = base.path + "/qxdmlog_1240205140705";
    ASSERT_EQ(0, mkdir(log.c_str(), 0700));
    // One flag byte is enough here, because expanding the inputs is about names and order and not
    // about what the frames hold.
    for (const char *name : {"1240205140709.qmdl", "1240205140703.qmdl"})
        write_file(log + "/" + name, "\x7e");
    const std::string mine = log + "/";
    // The activity log lies beside the log directory, in its parent, while the record written
    // further down lies inside it. It names 709 before 703, the reverse of time order, so the
    // result shows that the log was used.
    write_file(base.path + "/trevalon_log.txt",
               "[124/02/05/ 14:07:05]: log file: " + mine + "1240205140709.qmdl\n"
               "[124/02/05/ 14:07:06]: log file: " + mine + "1240205140703.qmdl\n");
    check_inputs in;
    std::string error;
    ASSERT_TRUE(inputs_expand({log}, in, error)) << error;
    EXPECT_EQ(std::vector<std::string>({mine + "1240205140709.qmdl", mine + "1240205140703.qmdl"}), in.files);
    EXPECT_EQ(0u, in.records);
    EXPECT_EQ(0u, in.loss_count);

    const std::string lost_bytes = "[124/02/05/ 14:07:07]: capture lost data in " + mine +
                                   ": 4096 bytes, no file to write them to";
    // The record names 703 before 709, against the activity log, so the order alone tells which of
    // the two was read. File 710 is logged and then removed and was never created here, and the
    // last line sums up the losses.
    write_file(log + "/diaglog_record.txt",
               "[124/02/05/ 14:07:05]: log file: " + mine + "1240205140703.qmdl (device 1, inode 2)\n"
               "[124/02/05/ 14:07:06]: log file: " + mine + "1240205140709.qmdl (device 1, inode 3)\n"
               "[124/02/05/ 14:07:06]: log file: " + mine + "1240205140710.qmdl (device 1, inode 4)\n"
               "[124/02/05/ 14:07:06]: log file removed: " + mine + "1240205140710.qmdl\n" +
               lost_bytes + "\n"
               "[124/02/05/ 14:07:08]: capture lost 4096 bytes in 1 losses\n");
    in = check_inputs();
    // `in` was set back to an empty value first, so the files and counts below come from this call
    // alone.
    ASSERT_TRUE(inputs_expand({log}, in, error)) << error;
    EXPECT_EQ(std::vector<std::string>({mine + "1240205140703.qmdl", mine + "1240205140709.qmdl"}), in.files);
    EXPECT_EQ(1u, in.records);
    EXPECT_EQ(1u, in.removed);
    // 710 is not on disk but its removal is recorded, so it counts as removed and not as missing.
    EXPECT_TRUE(in.missing.empty());
    // Only the line about the lost bytes is a loss. The closing sum of 4096 bytes in 1 losses must
    // not be added as a second one.
    EXPECT_EQ(std::vector<std::string>({lost_bytes}), in.losses);
}
