/*
 * Tests the qlog logger against a real file under a scratch root. Each record starts with a
 * 20-character local-time stamp, and Println joins its arguments with spaces. The tests expect the
 * live log to be moved to the backup path when it already holds 128000 bytes before a write. Each
 * fixture test opens <root>/tmp/mivraweb.log as the destination, and TearDown closes it so the
 * global destination never carries into the next test. Failures to open the log or the backup are
 * reported on standard output, which some tests capture and check.
 */
#include "qlog/qlog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// "YYYY/MM/DD hh:mm:ss " at the start of the line.
bool stamped(const std::string& line) {
    // Each 'd' stands for one digit and every other character must match exactly; these 20
    // characters are what RecordFormats strips with substr(20).
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                  : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

class QlogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = testsupport::ScratchRoot();
        live = root + "/tmp/mivraweb.log";
    }
    void TearDown() override { qlog::Close(); }

    // A live log of exactly n bytes, opened as the destination.
    void openWithSize(size_t n) {
        WriteFile(live, std::string(n, 'x'));
        // The filler is written before Open, and Open keeps existing content. The destination is
        // therefore already n bytes long, and the next record is the one that decides on rotation.
        ASSERT_TRUE(qlog::Open(live));
    }

    std::string root;
    std::string live;
};

// Stamps are local time and stay right past January 2038 on 32-bit targets.
TEST(QlogStamp, LocalTimeOnEitherSideOf2038) {
    const char* saved = std::getenv("TZ");
    std::string previous = saved ? saved : "";
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    // CET-1 is one hour east of UTC. So 0 gives 01:00, and 2147483647 (03:14:07 UTC, the largest
    // 32-bit value) gives 04:14:07. 2208988800 lies past that limit, at midnight UTC of 2040.
    EXPECT_EQ(qlog::detail::Stamp(0), "1970/01/01 01:00:00 ");
    EXPECT_EQ(qlog::detail::Stamp(2147483647), "2038/01/19 04:14:07 ");
    EXPECT_EQ(qlog::detail::Stamp(2208988800), "2040/01/01 01:00:00 ");
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(QlogTest, RecordFormats) {
    ASSERT_TRUE(qlog::Open(live));
    // Println puts one space between arguments, so "err=" followed by the error prints as "err=
    // refused", and a bool prints as true.
    qlog::Println("Error: notifyListener accept fail, err=", utils::Error{"refused"}, 5, true);
    qlog::Printf("can not parse URL %s", "x");
    // A format that already ends in a newline still yields a single line, as the third expected
    // entry shows.
    qlog::Printf("ends in newline %d\n", 2);
    std::istringstream lines(ReadFile(live));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(stamped(line)) << line;
        got.push_back(line.substr(20));
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{"Error: notifyListener accept fail, err= refused 5 true",
                                        "can not parse URL x", "ends in newline 2"}));
    struct stat st {};
    ASSERT_EQ(stat(live.c_str(), &st), 0);
    // umask can only be read by setting it. The call returns the mask in force when Open created
    // the file, and the file must carry 0666 minus that mask.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~static_cast<unsigned>(umask(022)));
    umask(022);
}

TEST_F(QlogTest, RotationThreshold) {
    // 127999 is one byte below the limit, so the record is appended without rotation even though
    // the file then passes 128000.
    openWithSize(127999);
    qlog::Println("fits");
    EXPECT_GT(fs::file_size(live), 127999u);
    EXPECT_FALSE(fs::exists(qlog::BackupPath()));

    // At exactly 128000 bytes the next write first moves the old content to the backup. The fresh
    // file then holds only the 20-byte stamp and the record.
    openWithSize(128000);
    std::string before = ReadFile(live);
    qlog::Println("first of the new file");
    EXPECT_EQ(ReadFile(qlog::BackupPath()), before);
    std::string fresh = ReadFile(live);
    EXPECT_EQ(fresh.size(), 20u + std::string("first of the new file\n").size()) << fresh;
}

TEST_F(QlogTest, TwoRotationsKeepOnlyTheSecond) {
    openWithSize(128000);
    qlog::Println("one");
    WriteFile(live, std::string(130000, 'y'));  // grows past the limit again
    qlog::Println("two");
    // The second rotation overwrites the first backup, which held the 'x' filler and "one".
    EXPECT_EQ(ReadFile(qlog::BackupPath()), std::string(130000, 'y'));
}

TEST_F(QlogTest, UnwritableBackupStillEmptiesTheLiveLog) {
    // As root, permissions do not stop writes; a file where the /switch
    // directory should be does.
    fs::remove_all(root + "/switch");
    WriteFile(root + "/switch", "not a directory");
    openWithSize(128000);
    testing::internal::CaptureStdout();
    qlog::Println("after");
    std::string out = testing::internal::GetCapturedStdout();
    // Both the failed open of the backup and the failed write to it are reported on standard
    // output, but no failure to remove anything is.
    EXPECT_NE(out.find("Error: Couldn't open dest file: "), std::string::npos) << out;
    EXPECT_NE(out.find("Error: Writing to output file failed: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Failed removing"), std::string::npos) << out;
    // Even with the backup lost, the live log is emptied, leaving only the new record, well under
    // 100 bytes.
    EXPECT_LT(fs::file_size(live), 100u);
}

TEST_F(QlogTest, OpenFailureKeepsDestination) {
    ASSERT_TRUE(qlog::Open(live));
    testing::internal::CaptureStdout();
    // The failed Open prints its error and leaves the earlier destination in place, so the next
    // record still reaches live.
    EXPECT_FALSE(qlog::Open(root + "/missing/dir/x.log"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error: log OpenFile fail, path= " + root + "/missing/dir/x.log\n");
    qlog::Println("still here");
    EXPECT_NE(ReadFile(live).find("still here"), std::string::npos);
}

TEST_F(QlogTest, ConcurrentWritersRotateOnce) {
    openWithSize(127990);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                qlog::Println("record", i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The first record crossed the threshold, so the second one rotated and
    // every later record went whole into the new file: exactly one rotation.
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    // 127990 bytes plus the first record passes 128000, so the second record rotates. The backup
    // then holds the filler, which has no newline, and that one record. The other 199 of the 200
    // records are in the new file.
    EXPECT_EQ(lines(ReadFile(qlog::BackupPath())), 1);
    EXPECT_EQ(lines(ReadFile(live)), 199);
}

}  // namespace
