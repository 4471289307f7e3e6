/*
 * Provides a read-only in-memory file system over an embedded table of raw entries. FS's
 * constructor turns each RawEntry into a directory, plain file or gzip-compressed file, keyed by
 * cleaned path. It then creates any missing ancestor directories, links each entry into its parent
 * and sorts the children by name. Open cleans the name, looks it up and returns a handle. Dir
 * lists children, File serves reads, seeks, bytes and UTF-8 runes straight from its content view,
 * and CompressedFile decompresses through zlib, emulating seeks by rewinding and skipping. IsEOF
 * and IsNotExist recognise the errors by status and message.
 */
#include "data/asset_embedded.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace data {

namespace {

constexpr const char* kEOF = "EOF";
constexpr const char* kNotExist = "file does not exist";
constexpr const char* kClosed = "file already closed";

utils::Error notExist(const std::string& op, const std::string& path) {
    return utils::Fail(op + " " + path + ": " + kNotExist, 404);
}

utils::Error invalidWhence(int whence) {
    return utils::Fail("invalid whence value: " + std::to_string(whence));
}

std::string baseName(const std::string& path) {
    // "/a/b.txt" gives "b.txt". A name without a slash comes back whole, because npos + 1 wraps to
    // 0.
    return path == "/" ? path : path.substr(path.rfind('/') + 1);
}

std::string parentPath(const std::string& path) {
    size_t slash = path.rfind('/');
    // "/a/b" gives "/a", and "/a" gives "/" because its only slash is at index 0. This expects
    // cleaned, absolute paths.
    return slash == 0 ? "/" : path.substr(0, slash);
}

TimePoint timeOf(int64_t ns) {
    return TimePoint(std::chrono::nanoseconds(ns));
}

std::unique_ptr<Entry> makeEntry(const RawEntry& raw) {
    std::string name = baseName(raw.path);
    TimePoint mtime = timeOf(raw.modTimeNs);
    switch (raw.kind) {
        case RawKind::Dir: {
            auto d = std::make_unique<DirInfo>();
            d->name = std::move(name);
            d->modTime = mtime;
            return d;
        }
        case RawKind::File: {
            auto f = std::make_unique<FileInfo>();
            f->name = std::move(name);
            f->modTime = mtime;
            f->content = std::string_view(raw.bytes, raw.size);
            return f;
        }
        case RawKind::Compressed:
            break;
    }
    // RawKind::Compressed reaches this point by breaking out of the switch, and so does any kind
    // value the switch does not list.
    auto c = std::make_unique<CompressedFileInfo>();
    c->name = std::move(name);
    c->modTime = mtime;
    c->compressedContent = std::string_view(raw.bytes, raw.size);
    c->uncompressedSize = raw.uncompressedSize;
    return c;
}

std::string zlibError(const z_stream& zs, int rc) {
    if (zs.msg != nullptr) {
        return zs.msg;
    }
    // When zlib gives no message, Z_BUF_ERROR means the input ran out, so it is reported as an
    // unexpected EOF.
    return rc == Z_BUF_ERROR ? "unexpected EOF" : "zlib error " + std::to_string(rc);
}

// Position arithmetic of the seek operations, refusing overflow rather
// than wrapping.
utils::Result<int64_t> seekTarget(int64_t offset, int whence, int64_t current, int64_t size) {
    int64_t base = 0;
    switch (whence) {
        // As with lseek, whence 0, 1 and 2 count from the start, the current position and the end.
        case 0:
            break;
        case 1:
            base = current;
            break;
        case 2:
            base = size;
            break;
        default:
            return invalidWhence(whence);
    }
    int64_t target = 0;
    // For example, a current position of INT64_MAX plus an offset of 1 is refused instead of
    // wrapping to a negative position.
    if (__builtin_add_overflow(base, offset, &target)) {
        return utils::Fail("seek position out of range");
    }
    return target;
}

}  // namespace

utils::Error ErrEOF() {
    return utils::Fail(kEOF);
}

bool IsEOF(const utils::Error& err) {
    // EOF is recognised only by status 0 together with the exact message "EOF".
    return err.status == 0 && err.message == kEOF;
}

bool IsNotExist(const utils::Error& err) {
    const std::string& m = err.message;
    size_t n = std::strlen(kNotExist);
    // Any 404 error whose message ends in kNotExist matches, for example "open /x: file does not
    // exist".
    return err.status == 404 && m.size() >= n && m.compare(m.size() - n, n, kNotExist) == 0;
}

// ---- Dir ----

utils::Result<size_t> Dir::Read(std::span<char>) {
    return utils::Fail("cannot Read from directory " + info_.name);
}

utils::Result<int64_t> Dir::Seek(int64_t offset, int whence) {
    // Only a rewind to the start is supported; it resets the Readdir cursor.
    if (offset == 0 && whence == 0) {
        pos_ = 0;
        return int64_t{0};
    }
    return utils::Fail("unsupported Seek in directory " + info_.name);
}

utils::Result<std::vector<const Entry*>> Dir::Readdir(int count) {
    const auto& all = info_.entries;
    // At the end, a positive count gives EOF, while count <= 0 returns the remainder (possibly
    // empty) without error. Example: with 5 entries, pos_ 3 and count 10, two entries come back
    // and pos_ becomes 5.
    if (pos_ >= all.size() && count > 0) {
        return ErrEOF();
    }
    size_t left = all.size() - std::min(pos_, all.size());
    size_t n = count <= 0 ? left : std::min(left, static_cast<size_t>(count));
    std::vector<const Entry*> out(all.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  all.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

// ---- File ----

utils::Result<size_t> File::Read(std::span<char> buf) {
    // Every operation other than ReadRune clears lastRuneSize_, so UnreadRune works only directly
    // after a ReadRune.
    lastRuneSize_ = -1;
    auto n = ReadAt(buf, pos_);
    if (n) {
        pos_ += static_cast<int64_t>(*n);
    }
    return n;
}

utils::Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) const {
    if (off < 0) {
        return utils::Fail("ReadAt: negative offset");
    }
    const std::string_view content = info_.content;
    if (off >= static_cast<int64_t>(content.size())) {
        // Seek may leave the position past the end. Reading there gives 0 for an empty buffer and
        // EOF otherwise.
        return buf.empty() ? utils::Result<size_t>(size_t{0}) : ErrEOF();
    }
    size_t start = static_cast<size_t>(off);
    size_t n = std::min(buf.size(), content.size() - start);
    std::memcpy(buf.data(), content.data() + start, n);
    return n;
}

utils::Result<int64_t> File::Seek(int64_t offset, int whence) {
    lastRuneSize_ = -1;
    auto target = seekTarget(offset, whence, pos_, info_.Size());
    if (!target) {
        return target;
    }
    // A position past the end is allowed, but a negative one is refused and leaves pos_ unchanged.
    if (*target < 0) {
        return utils::Fail("Seek: negative position");
    }
    pos_ = *target;
    return pos_;
}

utils::Result<std::vector<const Entry*>> File::Readdir(int) {
    return utils::Fail("cannot Readdir from file " + info_.name);
}

utils::Result<unsigned char> File::ReadByte() {
    lastRuneSize_ = -1;
    if (pos_ >= info_.Size()) {
        return ErrEOF();
    }
    return static_cast<unsigned char>(info_.content[static_cast<size_t>(pos_++)]);
}

utils::Status File::UnreadByte() {
    lastRuneSize_ = -1;
    if (pos_ <= 0) {
        return utils::Fail("UnreadByte: at beginning of content");
    }
    --pos_;
    return {};
}

namespace {

// One UTF-8 sequence at the front of s (non-empty); U+FFFD of size 1 for
// anything that is not a valid, shortest-form sequence.
File::Rune decodeRune(std::string_view s) {
    const File::Rune invalid{0xFFFD, 1};
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        return {c, 1};
    }
    // The lead byte gives the length: continuation bytes 0x80–0xBF get 0 and are invalid. Lead
    // bytes above 0xF4 and sequences cut short by the end of the content are refused too.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || c > 0xF4 || s.size() < len) {
        return invalid;
    }
    // Keeps the lead byte's payload bits: the mask is 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
    char32_t r = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return invalid;
        }
        r = (r << 6) | (b(i) & 0x3F);
    }
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF and
    // surrogates.
    if (r < minimum[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
        return invalid;
    }
    return {r, len};
}

}  // namespace

utils::Result<File::Rune> File::ReadRune() {
    if (pos_ >= info_.Size()) {
        lastRuneSize_ = -1;
        return ErrEOF();
    }
    Rune r = decodeRune(info_.content.substr(static_cast<size_t>(pos_)));
    // An invalid sequence advances by exactly one byte, so decoding resynchronises on the next
    // byte.
    pos_ += static_cast<int64_t>(r.size);
    lastRuneSize_ = static_cast<int64_t>(r.size);
    return r;
}

utils::Status File::UnreadRune() {
    if (lastRuneSize_ < 0) {
        return utils::Fail("UnreadRune: previous operation was not a successful ReadRune");
    }
    // Steps back over exactly the bytes the last rune took, and only once.
    pos_ -= lastRuneSize_;
    lastRuneSize_ = -1;
    return {};
}

utils::Result<int64_t> File::WriteTo(const Sink& sink) {
    lastRuneSize_ = -1;
    if (pos_ >= info_.Size()) {
        return int64_t{0};
    }
    std::string_view rest = info_.content.substr(static_cast<size_t>(pos_));
    // The whole remainder goes to the sink in one call; the position moves to the end only if the
    // sink succeeds.
    utils::Status st = sink(rest);
    if (!st) {
        return st.error();
    }
    pos_ = info_.Size();
    return static_cast<int64_t>(rest.size());
}

int64_t File::Len() const {
    // pos_ may lie past the end after a Seek, so the result is clamped at 0.
    return std::max<int64_t>(0, info_.Size() - pos_);
}

// ---- CompressedFile ----

CompressedFile::CompressedFile(const CompressedFileInfo& info)
    : info_(info), gr_(std::make_unique<z_stream>()) {}

CompressedFile::~CompressedFile() {
    (void)Close();
}

utils::Result<std::unique_ptr<CompressedFile>> CompressedFile::Open(
    const CompressedFileInfo& info) {
    std::unique_ptr<CompressedFile> f(new CompressedFile(info));
    // 16 + 15: gzip framing only, largest window.
    if (inflateInit2(f->gr_.get(), 16 + 15) != Z_OK) {
        // The stream is dropped before returning, so the destructor's Close never calls inflateEnd
        // on a stream that failed to initialise.
        f->gr_.reset();
        return utils::Fail("unexpected error reading own gzip compressed bytes: cannot start zlib");
    }
    if (utils::Status st = f->restart(); !st) {
        return utils::Fail("unexpected error reading own gzip compressed bytes: " +
                           st.error().message);
    }
    return f;
}

// Rewinds the decompressor to the start of the member and reads its header,
// so that a damaged member shows up here and not in the middle of a read.
utils::Status CompressedFile::restart() {
    z_stream& zs = *gr_;
    if (inflateReset(&zs) != Z_OK) {
        return utils::Fail("cannot reset zlib");
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(info_.compressedContent.data()));
    zs.avail_in = static_cast<uInt>(info_.compressedContent.size());
    Bytef none = 0;
    zs.next_out = &none;
    zs.avail_out = 0;
    // Z_BLOCK stops right after the header, before any data is produced.
    int rc = inflate(&zs, Z_BLOCK);
    // Z_STREAM_END already at this point means the member holds no data, so the first read gives
    // EOF.
    finished_ = rc == Z_STREAM_END;
    grPos_ = 0;
    if (rc != Z_OK && rc != Z_STREAM_END) {
        return utils::Fail(zlibError(zs, rc));
    }
    return {};
}

utils::Result<size_t> CompressedFile::inflateInto(std::span<char> buf) {
    z_stream& zs = *gr_;
    if (buf.empty()) {
        return size_t{0};
    }
    if (finished_) {
        return ErrEOF();
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    // avail_out is a uInt, so a large buffer is capped at 1 GiB, and a single read returns at most
    // that much.
    zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    uInt before = zs.avail_out;
    // inflate may consume input without producing output (header, empty blocks), so the loop
    // repeats until at least one byte arrives or the stream ends.
    while (zs.avail_out == before) {
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            finished_ = true;
            break;
        }
        if (rc != Z_OK) {
            // Z_BUF_ERROR here means the member ended before its trailer.
            return utils::Fail(zlibError(zs, rc));
        }
    }
    size_t n = before - zs.avail_out;
    // The stream ended without producing a byte, so this read is EOF.
    if (n == 0) {
        return ErrEOF();
    }
    return n;
}

// Decompresses and drops count bytes. grPos_ follows every byte actually
// dropped, so a skip that runs into the end still leaves the positions true
// and a later backward seek works.
utils::Status CompressedFile::skip(int64_t count) {
    char scratch[4096];
    while (count > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(count, sizeof scratch));
        auto n = inflateInto(std::span<char>(scratch, want));
        if (!n) {
            return n.error();
        }
        grPos_ += static_cast<int64_t>(*n);
        count -= static_cast<int64_t>(*n);
    }
    return {};
}

utils::Result<size_t> CompressedFile::Read(std::span<char> buf) {
    if (!gr_) {
        return utils::Fail(std::string("read ") + info_.name + ": " + kClosed);
    }
    // A backward seek restarts at 0 and then skips forward. Example: with grPos_ 1000 and seekPos_
    // 200, it restarts and then skips 200 bytes.
    if (seekPos_ < grPos_) {
        if (utils::Status st = restart(); !st) {
            return st.error();
        }
    }
    if (grPos_ < seekPos_) {
        if (utils::Status st = skip(seekPos_ - grPos_); !st) {
            return st.error();
        }
    }
    auto n = inflateInto(buf);
    if (n) {
        grPos_ += static_cast<int64_t>(*n);
    }
    // seekPos_ is synced to the decompressed position even when the read failed.
    seekPos_ = grPos_;
    return n;
}

utils::Result<int64_t> CompressedFile::Seek(int64_t offset, int whence) {
    // SEEK_END counts from the uncompressed size in the table; no data is decompressed until the
    // next Read.
    auto target = seekTarget(offset, whence, seekPos_, info_.uncompressedSize);
    if (target) {
        seekPos_ = *target;
    }
    return target;
}

utils::Result<std::vector<const Entry*>> CompressedFile::Readdir(int) {
    return utils::Fail("cannot Readdir from file " + info_.name);
}

utils::Status CompressedFile::Close() {
    // Close can be called repeatedly; after it, Read reports the file as closed.
    if (gr_) {
        inflateEnd(gr_.get());
        gr_.reset();
    }
    return {};
}

// ---- FS ----

FS::FS(std::span<const RawEntry> table) {
    auto root = std::make_unique<DirInfo>();
    root->name = "/";
    // The root exists even for an empty table; a table entry for "/" only sets its modification
    // time.
    entries_["/"] = std::move(root);
    for (const RawEntry& raw : table) {
        std::string path = CleanPath(raw.path);
        if (path == "/") {
            static_cast<DirInfo&>(*entries_["/"]).modTime = timeOf(raw.modTimeNs);
        } else {
            // When two raw paths clean to the same path, the later entry replaces the earlier one.
            entries_[path] = makeEntry(raw);
        }
    }
    addMissingDirs();
    // addMissingDirs has made every parent a directory, which makes the static_cast to DirInfo
    // hold.
    for (auto& [path, entry] : entries_) {
        if (path != "/") {
            static_cast<DirInfo&>(*entries_[parentPath(path)]).entries.push_back(entry.get());
        }
    }
    // Sorting makes Readdir return children in name order, whatever the order of the table.
    for (auto& [path, entry] : entries_) {
        if (auto* dir = dynamic_cast<DirInfo*>(entry.get())) {
            std::sort(dir->entries.begin(), dir->entries.end(),
                      [](const Entry* a, const Entry* b) { return a->Name() < b->Name(); });
        }
    }
}

// Every ancestor of an entry must be a directory; one the table lacks is
// made here (and replaces a file of the same path).
void FS::addMissingDirs() {
    // The keys are copied first because the loop below inserts into entries_.
    std::vector<std::string> paths;
    for (const auto& [path, entry] : entries_) {
        paths.push_back(path);
    }
    for (const std::string& path : paths) {
        // Walks up until it meets an existing directory or the root. For "/a/b/c.txt" alone in the
        // table, it creates "/a/b" and then "/a".
        for (std::string a = parentPath(path); path != "/" && a != "/"; a = parentPath(a)) {
            auto it = entries_.find(a);
            if (it != entries_.end() && it->second->IsDir()) {
                break;
            }
            auto d = std::make_unique<DirInfo>();
            d->name = baseName(a);
            entries_[a] = std::move(d);
        }
    }
}

const Entry* FS::Lookup(std::string_view cleanPath) const {
    auto it = entries_.find(cleanPath);
    return it == entries_.end() ? nullptr : it->second.get();
}

utils::Result<std::unique_ptr<Handle>> FS::Open(std::string_view name) const {
    std::string path = CleanPath(name);
    const Entry* e = Lookup(path);
    if (e == nullptr) {
        return notExist("open", path);
    }
    if (auto* d = dynamic_cast<const DirInfo*>(e)) {
        return std::unique_ptr<Handle>(std::make_unique<Dir>(*d));
    }
    if (auto* f = dynamic_cast<const FileInfo*>(e)) {
        return std::unique_ptr<Handle>(std::make_unique<File>(*f));
    }
    // makeEntry builds only three kinds, so an entry that is neither a directory nor a plain file
    // is compressed.
    auto c = CompressedFile::Open(static_cast<const CompressedFileInfo&>(*e));
    if (!c) {
        return c.error();
    }
    return std::unique_ptr<Handle>(std::move(*c));
}

std::string CleanPath(std::string_view name) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    // Using <= makes the final segment after the last slash get processed as well.
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) {
            j = name.size();
        }
        std::string_view part = name.substr(i, j - i);
        // ".." at the root is dropped, so "/../etc" cleans to "/etc".
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (std::string_view p : parts) {
        out += '/';
        out += p;
    }
    // "a//b/./c/" gives "/a/b/c", and an empty name gives "/".
    return out.empty() ? "/" : out;
}

const FS& Assets() {
    // Built on first call; C++ initialises a function-local static exactly once, even when several
    // threads call at the same time.
    static const FS fs(EmbeddedTable());
    return fs;
}

}  // namespace data
