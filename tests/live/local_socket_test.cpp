// The abstract local sockets the status, stop and live-stream channels use:
// one name per base directory, a name held by one listener at a time, and the
// kernel's word on who is at the other end, also when that is another user.
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "harness/harness.h"
#include "live/local_socket.h"


// A name no other test run on this machine uses at the same time.
static std::string unique_name(const char *what)
{
    return std::string("diaglog.test.") + what + "." + std::to_string(getpid());
}

TEST(LocalSocket, NameIsOnePerDirectoryWhateverItsSpelling)
{
    temp_dir tmp;
    std::string a = tmp.file("a"), b = tmp.file("b"), link = tmp.file("l");
    ASSERT_EQ(0, mkdir(a.c_str(), 0700));
    ASSERT_EQ(0, mkdir(b.c_str(), 0700));
    ASSERT_EQ(0, symlink(a.c_str(), link.c_str()));
    char na[64], nb[64], other[64];
    ASSERT_EQ(0, local_socket_name(na, sizeof na, "status", a.c_str()));
    ASSERT_EQ(0, local_socket_name(nb, sizeof nb, "status", b.c_str()));
    EXPECT_STRNE(na, nb);
    for (std::string spelling : {a + "/", a + "/.", tmp.path + "/b/../a", link}) {
        ASSERT_EQ(0, local_socket_name(other, sizeof other, "status", spelling.c_str())) << spelling;
        EXPECT_STREQ(na, other) << spelling;
    }
    ASSERT_EQ(0, local_socket_name(other, sizeof other, "stream", a.c_str()));
    EXPECT_STRNE(na, other);

    errno = 0;
    EXPECT_EQ(-1, local_socket_name(other, sizeof other, "status", tmp.file("missing").c_str()));
    EXPECT_EQ(ENOENT, errno);
    char tiny[8];
    errno = 0;
    EXPECT_EQ(-1, local_socket_name(tiny, sizeof tiny, "status", a.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

TEST(LocalSocket, OneListenerPerNameAndTheOwnUserAllowed)
{
    std::string name = unique_name("own");
    errno = 0;
    EXPECT_EQ(-1, local_socket_connect(name.c_str()));
    EXPECT_EQ(ECONNREFUSED, errno);

    int lfd = local_socket_listen(name.c_str(), 4);
    ASSERT_GE(lfd, 0) << strerror(errno);
    errno = 0;
    EXPECT_EQ(-1, local_socket_listen(name.c_str(), 4));
    EXPECT_EQ(EADDRINUSE, errno);
    errno = 0;
    EXPECT_EQ(-1, local_socket_accept(lfd));
    EXPECT_EQ(EAGAIN, errno);

    int cfd = local_socket_connect(name.c_str());
    ASSERT_GE(cfd, 0) << strerror(errno);
    struct pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    int sfd = local_socket_accept(lfd);
    ASSERT_GE(sfd, 0) << strerror(errno);
    uid_t uid = 1;
    pid_t pid = 0;
    ASSERT_EQ(0, local_socket_peer(sfd, &uid, &pid));
    EXPECT_EQ(geteuid(), uid);
    EXPECT_EQ(getpid(), pid);
    EXPECT_EQ(1, local_socket_peer_allowed(sfd, local_socket_no_uid));
    EXPECT_EQ(1, local_socket_peer_allowed(cfd, local_socket_no_uid));
    EXPECT_EQ(3, write(cfd, "abc", 3));
    char got[4] = {};
    struct pollfd q = {sfd, POLLIN, 0};
    ASSERT_EQ(1, poll(&q, 1, 10000));
    EXPECT_EQ(3, read(sfd, got, 3));
    EXPECT_STREQ("abc", got);
    close(sfd);
    close(cfd);
    close(lfd);

    // The name is free again once its listener has gone: nothing was left on disk.
    lfd = local_socket_listen(name.c_str(), 4);
    EXPECT_GE(lfd, 0) << strerror(errno);
    close(lfd);
}

TEST(LocalSocket, AnotherUserIsRefusedUnlessNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    std::string name = unique_name("other");
    int lfd = local_socket_listen(name.c_str(), 4);
    ASSERT_GE(lfd, 0) << strerror(errno);
    // The child stays connected until the parent has looked at it.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[1]);
        if (!become_nobody())
            _exit(126);
        int fd = local_socket_connect(name.c_str());
        char c;
        (void)!read(ready[0], &c, 1);
        _exit(fd >= 0 ? 0 : 1);
    }
    close(ready[0]);
    struct pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    int sfd = local_socket_accept(lfd);
    ASSERT_GE(sfd, 0);
    uid_t uid = 0;
    ASSERT_EQ(0, local_socket_peer(sfd, &uid, nullptr));
    EXPECT_EQ(nobody_uid, uid);
    EXPECT_EQ(0, local_socket_peer_allowed(sfd, local_socket_no_uid));
    EXPECT_EQ(0, local_socket_peer_allowed(sfd, 2000));
    EXPECT_EQ(1, local_socket_peer_allowed(sfd, nobody_uid));
    close(ready[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(sfd);
    close(lfd);
}

// A name another user took first is no channel of ours: the client sees who
// listens there before it believes an answer.
TEST(LocalSocket, ListenerOfAnotherUserIsSeenByTheClient)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    std::string name = unique_name("planted");
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(done[1]);
        if (!become_nobody())
            _exit(126);
        int lfd = local_socket_listen(name.c_str(), 4);
        (void)!write(ready[1], "x", 1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(lfd >= 0 ? 0 : 1);
    }
    close(ready[1]);
    close(done[0]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    int cfd = local_socket_connect(name.c_str());
    ASSERT_GE(cfd, 0) << strerror(errno);
    EXPECT_EQ(0, local_socket_peer_allowed(cfd, local_socket_no_uid));
    close(cfd);
    close(done[1]);
    close(ready[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
