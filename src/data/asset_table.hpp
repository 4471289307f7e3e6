// The packed form of the embedded file tree, as the build-time packer
// (tools/embedgen) writes it: one record per directory and file, sorted by
// path. asset_embedded.hpp turns it into the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace data {

enum class RawKind : uint8_t { Dir, File, Compressed };

struct RawEntry {
    const char* path;  // "/" or "/a/b"
    RawKind kind;
    int64_t modTimeNs;  // since 1970-01-01 00:00:00 UTC
    const char* bytes;  // as stored: gzip for Compressed; null for Dir
    size_t size;        // number of stored bytes
    int64_t uncompressedSize;
};

// The table compiled into the program.
std::span<const RawEntry> EmbeddedTable();

}  // namespace data
