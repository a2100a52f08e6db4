// A start looks at the free space of its base directory's disk before it
// touches the modem: less than the log's record reserves is refused in one
// line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/statvfs.h>

#include "harness/inproc.h"
#include "logctl/logdir.h"
#include "storage/storage_record.h"

static uint64_t fake_blocks;
static int fake_fstatvfs(int, struct statvfs *out)
{
    *out = {};
    out->f_frsize = 4096;
    out->f_bfree = out->f_bavail = fake_blocks;
    return 0;
}
static int failing_fstatvfs(int, struct statvfs *)
{
    errno = ENOSYS;
    return -1;
}

TEST(Room, TooLittleForTheRecordIsRefused)
{
    reset_process_state();
    temp_dir dir;
    log_base_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(log_base_fd.load(), 0);
    const uint64_t fits = (uint64_t)storage_record_room / 4096;
    struct row {
        int (*call)(int, struct statvfs *);
        uint64_t blocks;
        int result;
    } rows[] = {
        {fake_fstatvfs, 0, -1},
        {fake_fstatvfs, fits - 1, -1},
        {fake_fstatvfs, fits, 0},
        {failing_fstatvfs, 0, 0}, // a disk that cannot say is taken as roomy
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.blocks);
        logctl_sys_fstatvfs = r.call;
        fake_blocks = r.blocks;
        console_capture console;
        EXPECT_EQ(r.result, logctl_check_room("some/qxdmlog"));
        std::string line = r.result == 0 ? ""
                                         : "no room for a log in <some/qxdmlog>: " + std::to_string(r.blocks * 4096) +
                                               " bytes free, the log's record needs " +
                                               std::to_string(storage_record_room) + "\r\n";
        EXPECT_EQ(line, console.text());
    }
    close(log_base_fd.exchange(-1));
    reset_process_state();
}
