#include "utils/fdio.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd) {
            if (f >= 0) {
                ::close(f);
            }
        }
    }
    void closeEnd(int i) {
        ::close(fd[i]);
        fd[i] = -1;
    }
};

// A large buffer goes whole through a socket whose buffer is far smaller,
// and comes back whole however the reads are split.
TEST(FdIO, WholeBuffersThroughSocketsAndFiles) {
    Pair p;
    const std::string sent(4 * 1024 * 1024, 'x');
    std::thread writer([&] { EXPECT_TRUE(utils::SendAll(p.fd[0], sent)); });
    std::string got(sent.size(), '\0');
    EXPECT_TRUE(utils::ReadFull(p.fd[1], got.data(), got.size()));
    writer.join();
    EXPECT_EQ(got, sent);

    char path[] = "/tmp/fdio-XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    EXPECT_TRUE(utils::WriteAll(file, "to a file..."));
    EXPECT_EQ(::lseek(file, 0, SEEK_END), 12);
    ::close(file);
}

// A peer that goes away is an error value: an early end reads as
// "unexpected EOF", and a write raises no SIGPIPE that would end the
// process.
TEST(FdIO, PeerGoneIsAnError) {
    Pair p;
    ASSERT_TRUE(utils::SendAll(p.fd[0], "abc"));
    p.closeEnd(0);
    char buf[8];
    auto read = utils::ReadFull(p.fd[1], buf, sizeof buf);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "unexpected EOF");

    Pair q;
    q.closeEnd(1);
    auto written = utils::SendAll(q.fd[0], "abc");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Broken pipe");
}

}  // namespace
