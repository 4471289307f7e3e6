/*
 * Tests a read-only file tree built from a table of raw entries, where file contents are either
 * gzip-compressed or stored as they are. It covers path cleaning, lookup and open, which kind each
 * file got, stat data, and seek and read on both handle kinds. It also covers directory listing
 * and paging, error messages, damaged compressed bytes, parent directories that are made on
 * demand, and the byte and rune reader calls of stored files. The fixture tree comes from
 * FixtureTable, and its source files under FIXTURE_DIR serve as the expected content. The last
 * tests walk the program's own asset tree and read one entry from several threads.
 */
#include "data/asset_embedded.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace data {
// Declared here so the tests can build an FS from the fixture's entry table.
std::span<const RawEntry> FixtureTable();
}

namespace {

using data::FS;
using data::Handle;

// FIXTURE_DIR comes from the build; rel already starts with "/", so the two join directly.
std::string fixturePath(const std::string& rel) {
    return std::string(FIXTURE_DIR) + rel;
}

const FS& fixture() {
    // Built once, on first use, and shared by every test, including the threads of the concurrency
    // test.
    static const FS fs(data::FixtureTable());
    return fs;
}

std::unique_ptr<Handle> open(const FS& fs, const std::string& path) {
    auto h = fs.Open(path);
    // A failed open is recorded as a test failure but returns null, so the caller decides whether
    // to stop.
    EXPECT_TRUE(h.ok()) << path << ": " << (h.ok() ? "" : h.error().message);
    return h.ok() ? std::move(*h) : nullptr;
}

// Reads until end of data in pieces of `chunk`.
std::string readAll(Handle& h, size_t chunk = 777) {
    std::string out;
    std::vector<char> buf(chunk);
    // The loop ends only on an error, which must be end-of-data; each successful read is expected
    // to yield at least one byte.
    for (;;) {
        auto n = h.Read(buf);
        if (!n) {
            EXPECT_TRUE(data::IsEOF(n.error())) << n.error().message;
            return out;
        }
        EXPECT_GT(*n, 0u);
        out.append(buf.data(), *n);
    }
}

// Makes a single Read of up to n bytes; an error comes back as "<message>", so a caller compares
// one string, for example "<EOF>".
std::string readN(Handle& h, size_t n) {
    std::string buf(n, '\0');
    auto got = h.Read(std::span<char>(buf.data(), n));
    if (!got) {
        return "<" + got.error().message + ">";
    }
    buf.resize(*got);
    return buf;
}

std::vector<std::string> names(const std::vector<const data::Entry*>& entries) {
    std::vector<std::string> out;
    for (const auto* e : entries) {
        out.push_back(e->Name());
    }
    return out;
}

std::string gzip(const std::string& in) {
    z_stream zs{};
    // windowBits 16+15 makes zlib write a gzip wrapper with a 32 KiB window, at level 6 with
    // memLevel 8.
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    // The output is sized from deflateBound plus some slack, so that one deflate call with
    // Z_FINISH can complete the stream.
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(CleanPath, CollapsesAndClampsAtRoot) {
    // A cleaned path always starts with "/" and drops "." and empty segments. It resolves ".."
    // without climbing above the root and drops a trailing slash, while "..." stays an ordinary
    // name.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "/index.html"},
        {"/index.html", "/index.html"},
        {"//index.html", "/index.html"},
        {"/static/../index.html", "/index.html"},
        {"/../../index.html", "/index.html"},
        {"", "/"},
        {"/", "/"},
        {"/static/", "/static"},
        {"./static/./img//dot.png", "/static/img/dot.png"},
        {"a/b/../../..", "/"},
        {"/static/...", "/static/..."},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(data::CleanPath(in), want) << in;
    }
}

TEST(Open, NameVariantsReachTheRootIndex) {
    for (const char* name : {"index.html", "/index.html", "//index.html", "/static/../index.html",
                             "/../../index.html"}) {
        // The same name forms must work on the fixture and on the program's own tree.
        for (const FS* fs : {&fixture(), &data::Assets()}) {
            auto h = open(*fs, name);
            ASSERT_TRUE(h) << name;
            EXPECT_EQ(h->Name(), "index.html");
            EXPECT_FALSE(h->IsDir());
        }
    }
}

TEST(Open, MissingPathIsNotFound) {
    auto h = fixture().Open("/static/nothing.js");
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(data::IsNotExist(h.error()));
    // Errors read "open <path>: file does not exist", and a missing file is not reported as
    // end-of-data.
    EXPECT_EQ(h.error().message, "open /static/nothing.js: file does not exist");
    EXPECT_FALSE(data::IsEOF(h.error()));
}

// The packer's choices, seen through the tree: text compressed, formats that
// are compressed already and files that do not shrink stored as they are,
// hidden files left out.
TEST(Packing, EntryKindsFollowTheContent) {
    struct Case {
        const char* path;
        bool compressed;
    };
    const Case cases[] = {
        {"/index.html", true},        {"/static/app.js", true},     {"/static/img/dot.png", false},
        {"/static/empty.txt", false}, {"/static/noise.bin", false}, {"/static/Upper.txt", false},
    };
    for (const auto& c : cases) {
        const data::Entry* e = fixture().Lookup(c.path);
        ASSERT_NE(e, nullptr) << c.path;
        EXPECT_EQ(dynamic_cast<const data::CompressedFileInfo*>(e) != nullptr, c.compressed)
            << c.path;
        auto h = open(fixture(), c.path);
        // Whatever kind a file was packed as, reading it back must give exactly its source bytes.
        EXPECT_EQ(readAll(*h), testsupport::ReadFile(fixturePath(c.path))) << c.path;
    }
    EXPECT_EQ(fixture().Lookup("/static/.hidden"), nullptr);
}

TEST(Stat, AnswersTheFileInformation) {
    struct Case {
        const char* path;
        const char* name;
        int64_t size;
        uint32_t mode;
        bool dir;
    };
    // Directories report size 0 and kModeDir|0755, while files report 0444. The root's name is
    // "/", and 900 and 67 are the byte sizes of the fixture files.
    const Case cases[] = {
        {"/", "/", 0, data::kModeDir | 0755, true},
        {"/static", "static", 0, data::kModeDir | 0755, true},
        {"/index.html", "index.html", 900, 0444, false},
        {"/static/empty.txt", "empty.txt", 0, 0444, false},
        {"/static/img/dot.png", "dot.png", 67, 0444, false},
    };
    for (const auto& c : cases) {
        auto h = open(fixture(), c.path);
        ASSERT_TRUE(h);
        const data::Entry& st = h->Stat();
        EXPECT_EQ(st.Name(), c.name);
        EXPECT_EQ(st.Size(), c.size) << c.path;
        EXPECT_EQ(st.Mode(), c.mode) << c.path;
        EXPECT_EQ(st.IsDir(), c.dir) << c.path;
        // Sys carries nothing for these entries.
        EXPECT_EQ(st.Sys(), nullptr);
        EXPECT_EQ(h->Size(), c.size);
        EXPECT_EQ(h->ModTime(), st.ModTime());
    }
}

TEST(Stat, DirectoryTimeIsItsNewestEntry) {
    const auto* dir = dynamic_cast<const data::DirInfo*>(fixture().Lookup("/static"));
    ASSERT_NE(dir, nullptr);
    // Starting from the zero time point lets any real entry time win; the last check makes sure
    // real times were recorded.
    data::TimePoint newest{};
    for (const auto* e : dir->entries) {
        newest = std::max(newest, e->ModTime());
    }
    EXPECT_EQ(dir->ModTime(), newest);
    EXPECT_GT(newest.time_since_epoch().count(), 0);
}

TEST(CompressedFile, ReadsExactlyTheContentThenEndOfData) {
    auto h = open(fixture(), "/index.html");
    // With 64-byte chunks, 900 bytes take fifteen reads: fourteen full reads of 64 (896 bytes) and
    // a last read of 4.
    std::string all = readAll(*h, 64);
    EXPECT_EQ(all.size(), 900u);
    std::vector<char> buf(10);
    // Once at the end, further reads keep reporting end-of-data.
    auto again = h->Read(buf);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(data::IsEOF(again.error()));
}

// One script of seeks and reads, run on a compressed and on a stored file
// of the same content (app.js is compressed; the stored one is made here).
struct Step {
    int64_t offset;
    // 0 counts from the start, 1 from the current position and 2 from the end, as the cases below
    // use them.
    int whence;
    int64_t wantPos;  // what Seek returns
    size_t readLen;
    int64_t readFrom;  // -1: end of data expected
};

void runSteps(Handle& h, const std::string& content, const std::vector<Step>& steps) {
    const int64_t size = static_cast<int64_t>(content.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        auto pos = h.Seek(s.offset, s.whence);
        ASSERT_TRUE(pos.ok()) << "step " << i << ": " << pos.error().message;
        EXPECT_EQ(*pos, s.wantPos) << "step " << i;
        std::string got = readN(h, s.readLen);
        // A negative readFrom means the read must fail with end-of-data.
        if (s.readFrom < 0) {
            EXPECT_EQ(got, "<EOF>") << "step " << i;
        } else {
            size_t from = static_cast<size_t>(s.readFrom);
            EXPECT_EQ(got, content.substr(from, s.readLen)) << "step " << i;
        }
        (void)size;
    }
}

TEST(CompressedFile, SeeksLazilyForwardAndBackward) {
    const std::string content = testsupport::ReadFile(fixturePath("/static/app.js"));
    const int64_t size = static_cast<int64_t>(content.size());
    auto h = open(fixture(), "/static/app.js");
    ASSERT_TRUE(dynamic_cast<data::CompressedFile*>(h.get()));
    // Positions carry over between steps. Step three reads 10 bytes at 0 and leaves the handle at
    // 10, so the relative seek of 50000 lands at 50010; app.js must therefore exceed 60000 bytes.
    runSteps(*h, content,
             {
                 {0, 2, size, 0, 0},                   // to the end: the size, nothing read
                 {100, 0, 100, 10, 100},               // forward skip
                 {0, 0, 0, 10, 0},                     // backward: restart
                 {50000, 1, 50010, 5000, 50010},       // relative, across buffers
                 {-10, 2, size - 10, 100, size - 10},  // short read at the end
                 {size + 5, 0, size + 5, 10, -1},      // beyond the end
                 {60, 0, 60, 10, 60},                  // and back again after that
                 {-7, 0, -7, 10, 0},                   // negative: from the start
             });
}

TEST(File, SeeksLikeTheCompressedFile) {
    const std::string content = testsupport::ReadFile(fixturePath("/static/noise.bin"));
    const int64_t size = static_cast<int64_t>(content.size());
    auto h = open(fixture(), "/static/noise.bin");
    ASSERT_TRUE(dynamic_cast<data::File*>(h.get()));
    // The same script without the negative step; here the relative 200 from position 10 gives 210.
    runSteps(*h, content,
             {
                 {0, 2, size, 0, 0},
                 {100, 0, 100, 10, 100},
                 {0, 0, 0, 10, 0},
                 {200, 1, 210, 50, 210},
                 {-10, 2, size - 10, 100, size - 10},
                 {size + 5, 0, size + 5, 10, -1},
                 {60, 0, 60, 10, 60},
             });
    // Unlike the compressed handle, a plain one refuses a negative position.
    auto neg = h->Seek(-1, 0);
    ASSERT_FALSE(neg.ok());
    // The plain handle answers the negative position with an error instead of clamping it.
    EXPECT_EQ(neg.error().message, "Seek: negative position");
}

TEST(Handles, RefuseWhatTheirKindCannotDo) {
    auto dir = open(fixture(), "/static/");
    auto packed = open(fixture(), "/index.html");
    auto plain = open(fixture(), "/static/noise.bin");
    ASSERT_TRUE(dir && packed && plain);

    struct Case {
        const char* what;
        utils::Status status;
        const char* message;
    };
    // Folds a Result of any value type into a Status, so seek, read and readdir outcomes fit one
    // table.
    auto statusOf = [](const auto& r) { return r.ok() ? utils::Status{} : r.error(); };
    std::vector<char> buf(8);
    // Directory messages name "static" without slashes, although the directory was opened as
    // "/static/".
    const Case cases[] = {
        {"seek 3 compressed", statusOf(packed->Seek(0, 3)), "invalid whence value: 3"},
        {"seek 3 plain", statusOf(plain->Seek(0, 3)), "invalid whence value: 3"},
        {"seek dir", statusOf(dir->Seek(5, 0)), "unsupported Seek in directory static"},
        {"seek dir rel", statusOf(dir->Seek(0, 1)), "unsupported Seek in directory static"},
        {"read dir", statusOf(dir->Read(buf)), "cannot Read from directory static"},
        {"readdir compressed", statusOf(packed->Readdir(0)), "cannot Readdir from file index.html"},
        {"readdir plain", statusOf(plain->Readdir(1)), "cannot Readdir from file noise.bin"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status.ok()) << c.what;
        EXPECT_EQ(c.status.error().message, c.message) << c.what;
    }
    // Rewinding to 0 from the start is the one seek a directory accepts, and it returns 0.
    auto rewind = dir->Seek(0, 0);
    ASSERT_TRUE(rewind.ok());
    EXPECT_EQ(*rewind, 0);
}

TEST(Dir, ListsInByteOrderAndPages) {
    // Byte order puts "Upper.txt" first, because 'U' (0x55) sorts below every lowercase letter
    // ('a' is 0x61).
    const std::vector<std::string> all = {"Upper.txt", "app.js",    "empty.txt", "img",
                                          "lower.txt", "noise.bin", "sub"};
    auto h = open(fixture(), "/static/");
    // A count of 0 returns every remaining entry at once.
    auto listed = h->Readdir(0);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(names(*listed), all);
    // At the end: count <= 0 gives an empty list, a positive count the end.
    auto rest = h->Readdir(-1);
    ASSERT_TRUE(rest.ok());
    EXPECT_TRUE(rest->empty());
    auto end = h->Readdir(1);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(data::IsEOF(end.error()));

    ASSERT_TRUE(h->Seek(0, 0).ok());
    std::vector<std::string> paged;
    // Seven entries in pages of two come back as 2, 2, 2 and 1, and the next call reports
    // end-of-data.
    for (int call = 0; call < 4; ++call) {
        auto page = h->Readdir(2);
        ASSERT_TRUE(page.ok()) << call;
        EXPECT_EQ(page->size(), call < 3 ? 2u : 1u);
        auto n = names(*page);
        paged.insert(paged.end(), n.begin(), n.end());
    }
    EXPECT_EQ(paged, all);
    auto done = h->Readdir(2);
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(data::IsEOF(done.error()));

    auto root = open(fixture(), "/");
    auto top = root->Readdir(0);
    ASSERT_TRUE(top.ok());
    // The root lists only its two children; the hidden file was left out when the tree was packed.
    EXPECT_EQ(names(*top), (std::vector<std::string>{"index.html", "static"}));
}

TEST(CompressedFile, ClosedHandleNoLongerReads) {
    auto h = open(fixture(), "/index.html");
    // The first 15 bytes of the fixture page are its doctype line.
    EXPECT_EQ(readN(*h, 15), "<!doctype html>");
    EXPECT_TRUE(h->Close().ok());
    EXPECT_TRUE(h->Close().ok());  // twice is harmless
    // After Close, reads fail with "read <name>: file already closed", while Stat keeps working.
    EXPECT_EQ(readN(*h, 10), "<read index.html: file already closed>");
    EXPECT_EQ(h->Stat().Name(), "index.html");

    // Close does nothing on a stored file.
    auto plain = open(fixture(), "/static/Upper.txt");
    EXPECT_TRUE(plain->Close().ok());
    EXPECT_EQ(readN(*plain, 5), "upper");
}

TEST(CompressedFile, DamagedBytesAreReported) {
    // The cut stream keeps the gzip header but loses its tail, so Open succeeds and the damage
    // shows only while reading.
    const std::string good = gzip(std::string(5000, 'x'));
    const std::string badHeader = "not gzip at all";
    const std::string truncated = good.substr(0, good.size() / 2);
    const data::RawEntry table[] = {
        {"/bad", data::RawKind::Compressed, 0, badHeader.data(), badHeader.size(), 15},
        {"/empty", data::RawKind::Compressed, 0, "", 0, 0},
        {"/cut", data::RawKind::Compressed, 0, truncated.data(), truncated.size(), 5000},
    };
    FS fs(table);
    const std::string prefix = "unexpected error reading own gzip compressed bytes: ";
    // Open already checks the start of the stream: a bad header or an empty stream fails there
    // with the prefix.
    auto bad = fs.Open("/bad");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, prefix + "incorrect header check");
    auto empty = fs.Open("/empty");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, prefix + "unexpected EOF");

    auto cut = fs.Open("/cut");
    ASSERT_TRUE(cut.ok()) << "the header is intact";
    std::vector<char> buf(10000);
    auto n = (*cut)->Read(buf);
    if (n.ok()) {  // zlib may hand out what it decoded before noticing
        n = (*cut)->Read(buf);
    }
    // The second read must reach the cut end and report plain "unexpected EOF", without the
    // prefix.
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message, "unexpected EOF");
}

TEST(FS, MakesMissingParentDirectories) {
    // Only two files are listed; the FS must create /a and /a/b itself.
    const data::RawEntry table[] = {
        {"/a/b/c.txt", data::RawKind::File, 5, "abc", 3, 3},
        {"/a/Z.txt", data::RawKind::File, 5, "Z", 1, 1},
    };
    FS fs(table);
    auto a = open(fs, "/a");
    ASSERT_TRUE(a && a->IsDir());
    auto listed = a->Readdir(0);
    ASSERT_TRUE(listed.ok());
    // "Z.txt" sorts before the directory "b" because uppercase letters come first in byte order.
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"Z.txt", "b"}));
    EXPECT_EQ(fs.EntryCount(), 5u);  // /, /a, /a/b and the two files
}

TEST(File, ByteReaderOperations) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFFz";  // a é € 😀 bad z
    const data::RawEntry table[] = {
        {"/t.txt", data::RawKind::File, 0, text.data(), text.size(), 0},
    };
    FS fs(table);
    auto h = open(fs, "/t.txt");
    auto& f = dynamic_cast<data::File&>(*h);

    // UTF-8 sequences of 1, 2, 3 and 4 bytes decode to their code points; the lone 0xFF decodes to
    // U+FFFD and consumes one byte.
    const std::pair<char32_t, size_t> runes[] = {{U'a', 1},          {U'\u00E9', 2}, {U'\u20AC', 3},
                                                 {U'\U0001F600', 4}, {0xFFFD, 1},    {U'z', 1}};
    for (const auto& [rune, size] : runes) {
        auto r = f.ReadRune();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->rune, rune);
        EXPECT_EQ(r->size, size);
    }
    // After "z", ReadRune fails at the end, and UnreadRune then refuses because the last ReadRune
    // did not succeed.
    EXPECT_FALSE(f.ReadRune().ok());
    EXPECT_FALSE(f.UnreadRune().ok()) << "the last ReadRune failed";

    // Seeking to 1, reading "é" and unreading it puts the position back at 1, so Len is 12 - 1 =
    // 11 for the 12-byte text.
    ASSERT_TRUE(f.Seek(1, 0).ok());
    ASSERT_TRUE(f.ReadRune().ok());
    EXPECT_TRUE(f.UnreadRune().ok());
    EXPECT_FALSE(f.UnreadRune().ok()) << "only once";
    EXPECT_EQ(f.Len(), static_cast<int64_t>(text.size()) - 1);

    auto b = f.ReadByte();
    ASSERT_TRUE(b.ok());
    // Byte 1 is 0xC3, the lead byte of "é".
    EXPECT_EQ(*b, 0xC3);
    EXPECT_TRUE(f.UnreadByte().ok());
    ASSERT_TRUE(f.Seek(0, 0).ok());
    // After a Seek, UnreadByte has nothing to undo.
    EXPECT_FALSE(f.UnreadByte().ok());

    std::vector<char> buf(3);
    // Offset 3 holds the three bytes of "€" (bytes 3 to 5). Since the position is 0, Len stays 12
    // after ReadAt.
    auto at = f.ReadAt(buf, 3);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(std::string(buf.data(), *at), "\xE2\x82\xAC");
    EXPECT_EQ(f.Len(), static_cast<int64_t>(text.size())) << "ReadAt leaves the position";
    // A negative offset is refused, and an offset equal to the size reports end-of-data.
    EXPECT_FALSE(f.ReadAt(buf, -1).ok());
    EXPECT_TRUE(data::IsEOF(f.ReadAt(buf, static_cast<int64_t>(text.size())).error()));

    // Seek(-2, 2) moves to position 10, so WriteTo passes on the last two bytes, returns 2 and
    // leaves nothing to read.
    ASSERT_TRUE(f.Seek(-2, 2).ok());
    std::string sunk;
    auto written = f.WriteTo([&](std::string_view s) {
        sunk += s;
        return utils::Status{};
    });
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, 2);
    EXPECT_EQ(sunk, "\xFFz");
    EXPECT_EQ(f.Len(), 0);
    EXPECT_TRUE(data::IsEOF(f.ReadByte().error()));
}

// Every entry of the program's own tree opens and reads to exactly its
// recorded size: a mismatch would cut or pad what browsers receive.
TEST(Assets, EveryFileReadsToItsSize) {
    const FS& fs = data::Assets();
    // A depth-first walk that keeps a stack of directory paths, starting at the root.
    std::vector<std::string> pending = {"/"};
    size_t files = 0;
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        auto h = open(fs, dir);
        auto entries = h->Readdir(0);
        ASSERT_TRUE(entries.ok());
        for (const auto* e : *entries) {
            // Under the root the name is appended directly, so no path begins with "//".
            std::string path = (dir == "/" ? "" : dir) + "/" + e->Name();
            if (e->IsDir()) {
                pending.push_back(path);
                continue;
            }
            auto f = open(fs, path);
            // The bytes actually read must equal the size the listing reports for the entry.
            EXPECT_EQ(static_cast<int64_t>(readAll(*f, 4096).size()), e->Size()) << path;
            ++files;
        }
    }
    EXPECT_GT(files, 0u);
    EXPECT_NE(fs.Lookup("/index.html"), nullptr);
}

// Handles are independent: many threads reading one entry at once.
TEST(Concurrency, HandlesOfOneEntryDoNotShareState) {
    const std::string content = testsupport::ReadFile(fixturePath("/static/app.js"));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread opens its own handle, seeks to t*1000 and reads to the end. Buffer sizes
        // differ per thread (1000, 1013, 1026, 1039), so read boundaries never line up.
        threads.emplace_back([&, t] {
            auto h = fixture().Open("/static/app.js");
            if (!h.ok()) {
                return;
            }
            (void)(*h)->Seek(t * 1000, 0);
            std::string got;
            std::vector<char> buf(1000 + static_cast<size_t>(t) * 13);
            // The loop stops at the first error, which is end-of-data when all goes well.
            for (auto n = (*h)->Read(buf); n.ok(); n = (*h)->Read(buf)) {
                got.append(buf.data(), *n);
            }
            // The comparison adds 1 or 0, so all four threads must have read their tail exactly.
            good += got == content.substr(static_cast<size_t>(t) * 1000);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(good.load(), 4);
}

}  // namespace
