// The program's own read-only file tree: the browser application and the
// user guide, compiled in by the build (tools/embedgen). Most files are kept
// gzip-compressed and are decompressed while they are read, so an open file
// costs one decompressor and never a copy of its content.
//
// Reads follow one convention on every handle: a read that delivers bytes
// returns their count; at the end of the data it fails with the end-of-data
// error (IsEOF), as does a directory listing that has nothing left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/asset_table.hpp"
#include "utils/result.hpp"

struct z_stream_s;

namespace data {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Mode bits: the permission bits as in chmod, plus kModeDir for directories.
inline constexpr uint32_t kModeDir = 0x80000000u;

// The end-of-data error and the tests for it and for a missing path.
utils::Error ErrEOF();
bool IsEOF(const utils::Error& err);
bool IsNotExist(const utils::Error& err);

// File information of one entry of the tree.
class Entry {
  public:
    virtual ~Entry() = default;
    virtual const std::string& Name() const = 0;  // base name; "/" for the root
    virtual int64_t Size() const = 0;             // uncompressed; 0 for directories
    virtual uint32_t Mode() const = 0;
    virtual TimePoint ModTime() const = 0;
    virtual bool IsDir() const = 0;
    const void* Sys() const { return nullptr; }
};

struct DirInfo final : Entry {
    std::string name;
    TimePoint modTime;
    std::vector<const Entry*> entries;  // sorted by name, byte order

    const std::string& Name() const override { return name; }
    int64_t Size() const override { return 0; }
    uint32_t Mode() const override { return kModeDir | 0755; }
    TimePoint ModTime() const override { return modTime; }
    bool IsDir() const override { return true; }
};

struct FileInfo final : Entry {
    std::string name;
    TimePoint modTime;
    std::string_view content;

    const std::string& Name() const override { return name; }
    int64_t Size() const override { return static_cast<int64_t>(content.size()); }
    uint32_t Mode() const override { return 0444; }
    TimePoint ModTime() const override { return modTime; }
    bool IsDir() const override { return false; }
};

struct CompressedFileInfo final : Entry {
    std::string name;
    TimePoint modTime;
    std::string_view compressedContent;  // one complete gzip member
    int64_t uncompressedSize = 0;

    const std::string& Name() const override { return name; }
    int64_t Size() const override { return uncompressedSize; }
    uint32_t Mode() const override { return 0444; }
    TimePoint ModTime() const override { return modTime; }
    bool IsDir() const override { return false; }
};

// An open directory or file. One request uses a handle at a time.
class Handle {
  public:
    virtual ~Handle() = default;
    virtual utils::Result<size_t> Read(std::span<char> buf) = 0;
    // whence: 0 from the start, 1 from the current position, 2 from the end.
    virtual utils::Result<int64_t> Seek(int64_t offset, int whence) = 0;
    // The next count entries; all remaining ones when count <= 0.
    virtual utils::Result<std::vector<const Entry*>> Readdir(int count) = 0;
    virtual const Entry& Stat() const = 0;
    virtual utils::Status Close() = 0;

    const std::string& Name() const { return Stat().Name(); }
    int64_t Size() const { return Stat().Size(); }
    uint32_t Mode() const { return Stat().Mode(); }
    TimePoint ModTime() const { return Stat().ModTime(); }
    bool IsDir() const { return Stat().IsDir(); }
    const void* Sys() const { return Stat().Sys(); }
};

class Dir final : public Handle {
  public:
    explicit Dir(const DirInfo& info) : info_(info) {}
    utils::Result<size_t> Read(std::span<char> buf) override;
    utils::Result<int64_t> Seek(int64_t offset, int whence) override;
    utils::Result<std::vector<const Entry*>> Readdir(int count) override;
    const Entry& Stat() const override { return info_; }
    utils::Status Close() override { return {}; }

  private:
    const DirInfo& info_;
    size_t pos_ = 0;
};

// A file stored as it is, read through a byte reader over its content.
class File final : public Handle {
  public:
    struct Rune {
        char32_t rune;
        size_t size;  // bytes it took; invalid UTF-8 reads as U+FFFD of size 1
    };
    using Sink = std::function<utils::Status(std::string_view)>;

    explicit File(const FileInfo& info) : info_(info) {}
    utils::Result<size_t> Read(std::span<char> buf) override;
    utils::Result<int64_t> Seek(int64_t offset, int whence) override;
    utils::Result<std::vector<const Entry*>> Readdir(int count) override;
    const Entry& Stat() const override { return info_; }
    utils::Status Close() override { return {}; }

    // Reads at off without moving the position.
    utils::Result<size_t> ReadAt(std::span<char> buf, int64_t off) const;
    utils::Result<unsigned char> ReadByte();
    utils::Status UnreadByte();
    utils::Result<Rune> ReadRune();
    utils::Status UnreadRune();
    // Hands everything from the position on to the sink; returns the count.
    utils::Result<int64_t> WriteTo(const Sink& sink);
    // Bytes not read yet.
    int64_t Len() const;

  private:
    const FileInfo& info_;
    int64_t pos_ = 0;
    int64_t lastRuneSize_ = -1;  // size of the rune just read, -1 otherwise
};

// A gzip-compressed file. Seeking only records the wanted position; the
// next read catches up by decompressing and discarding forward, or restarts
// the decompressor for a position behind it.
class CompressedFile final : public Handle {
  public:
    // Fails with the decompressor's error when the gzip header is unreadable.
    static utils::Result<std::unique_ptr<CompressedFile>> Open(const CompressedFileInfo& info);
    ~CompressedFile() override;
    CompressedFile(const CompressedFile&) = delete;
    CompressedFile& operator=(const CompressedFile&) = delete;

    utils::Result<size_t> Read(std::span<char> buf) override;
    utils::Result<int64_t> Seek(int64_t offset, int whence) override;
    utils::Result<std::vector<const Entry*>> Readdir(int count) override;
    const Entry& Stat() const override { return info_; }
    utils::Status Close() override;

  private:
    explicit CompressedFile(const CompressedFileInfo& info);
    utils::Status restart();
    utils::Status skip(int64_t count);
    utils::Result<size_t> inflateInto(std::span<char> buf);

    const CompressedFileInfo& info_;
    std::unique_ptr<z_stream_s> gr_;
    bool finished_ = false;  // the decompressor reached the end of the member
    int64_t grPos_ = 0;      // uncompressed bytes the decompressor has delivered
    int64_t seekPos_ = 0;    // where the next read starts
};

// The tree: absolute paths ("/", "/static/js/app.js") to entries. Built once
// and read-only afterwards, so any number of threads may open entries.
class FS {
  public:
    // Builds the tree from packed records; directories missing from the
    // table are made for the paths that need them.
    explicit FS(std::span<const RawEntry> table);
    FS(const FS&) = delete;
    FS& operator=(const FS&) = delete;

    utils::Result<std::unique_ptr<Handle>> Open(std::string_view name) const;
    // The entry at a cleaned path, or null.
    const Entry* Lookup(std::string_view cleanPath) const;
    size_t EntryCount() const { return entries_.size(); }

  private:
    void addMissingDirs();

    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// "/" + name, cleaned lexically: repeated separators collapsed, "." dropped,
// ".." removing the element before it but never leaving the root, no
// trailing separator.
std::string CleanPath(std::string_view name);

// The tree compiled into the program, built on first use.
const FS& Assets();

}  // namespace data
