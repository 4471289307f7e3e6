// embedgen: packs a content directory into a C++ source file holding the
// table of the program's embedded file tree (see src/data).
//
//   embedgen CONTENT_DIR OUTPUT.cpp [FUNCTION]
//
// The table is returned by data::FUNCTION() (default EmbeddedTable), so a
// test can compile a tree of its own beside the program's.
//
// Every file is stored gzip-compressed unless its format is compressed
// already or compression does not make it smaller. Modification times are
// the files' own, clamped to SOURCE_DATE_EPOCH when that is set, so that a
// release build from a fixed commit gives the same bytes every time while an
// edited file in a development tree gets a new time (and browsers do not keep
// serving their cached copy). A directory's time is that of its newest entry.
//
// This program runs on the build machine, also when the product is
// cross-compiled; it uses nothing but the standard library and zlib.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Kind { Dir, File, Compressed };

struct Entry {
    std::string path;  // "/" or "/a/b", no trailing slash
    Kind kind = Kind::Dir;
    int64_t modTimeNs = 0;
    std::string bytes;  // as stored
    int64_t uncompressedSize = 0;
};

// Formats whose bytes are compressed already; gzip would only cost time.
bool compressedFormat(const fs::path& p) {
    static const char* const kinds[] = {".woff2", ".woff", ".png", ".jpg", ".jpeg",
                                        ".gif",   ".webp", ".gz",  ".zip"};
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(std::begin(kinds), std::end(kinds), ext) != std::end(kinds);
}

std::optional<std::string> gzip(const std::string& in) {
    z_stream zs{};
    // 16 + 15: a gzip member with the largest window. zlib writes a zero
    // time into the gzip header, which keeps the output reproducible.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return s.str();
}

int64_t modTimeNs(const fs::path& p, std::optional<int64_t> epochClamp) {
    auto ft = fs::last_write_time(p);
    auto sys = std::chrono::file_clock::to_sys(ft);
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
    if (epochClamp && ns > *epochClamp * 1000000000LL) {
        ns = *epochClamp * 1000000000LL;
    }
    return ns;
}

std::optional<int64_t> sourceDateEpoch() {
    const char* v = std::getenv("SOURCE_DATE_EPOCH");
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (*end != '\0' || n < 0) {
        std::cerr << "embedgen: ignoring SOURCE_DATE_EPOCH=" << v << "\n";
        return std::nullopt;
    }
    return static_cast<int64_t>(n);
}

bool hidden(const fs::path& rel) {
    for (const auto& part : rel) {
        if (!part.empty() && part.string()[0] == '.') {
            return true;
        }
    }
    return false;
}

std::string tablePath(const fs::path& rel) {
    std::string s = rel.generic_string();
    return s.empty() || s == "." ? "/" : "/" + s;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool packFile(const fs::path& file, Entry& e) {
    std::optional<std::string> content = readFile(file);
    if (!content) {
        std::cerr << "embedgen: cannot read " << file << "\n";
        return false;
    }
    e.uncompressedSize = static_cast<int64_t>(content->size());
    std::optional<std::string> packed;
    if (!compressedFormat(file)) {
        packed = gzip(*content);
    }
    if (packed && packed->size() < content->size()) {
        e.kind = Kind::Compressed;
        e.bytes = std::move(*packed);
    } else {
        e.kind = Kind::File;
        e.bytes = std::move(*content);
    }
    return true;
}

// Walks the tree; directories get the time of their newest descendant.
bool collect(const fs::path& root, std::map<std::string, Entry>& entries) {
    std::optional<int64_t> clamp = sourceDateEpoch();
    entries["/"] = Entry{"/", Kind::Dir, 0, {}, 0};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        fs::path rel = it->path().lexically_relative(root);
        if (hidden(rel)) {
            continue;
        }
        std::string path = tablePath(rel);
        Entry e{path, Kind::Dir, 0, {}, 0};
        if (it->is_directory()) {
            entries[path] = e;
            continue;
        }
        if (!it->is_regular_file()) {
            std::cerr << "embedgen: skipping " << it->path() << " (not a regular file)\n";
            continue;
        }
        e.modTimeNs = modTimeNs(it->path(), clamp);
        if (!packFile(it->path(), e)) {
            return false;
        }
        entries[path] = std::move(e);
    }
    if (ec) {
        std::cerr << "embedgen: cannot walk " << root << ": " << ec.message() << "\n";
        return false;
    }
    // Children sort after their parents in byte order, so walking backwards
    // sees every entry before its parent.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->first != "/") {
            Entry& parent = entries[parentOf(it->first)];
            parent.modTimeNs = std::max(parent.modTimeNs, it->second.modTimeNs);
        }
    }
    return true;
}

// Bytes as a C++ string literal: printable ASCII as is, everything else as
// three-digit octal escapes (which, unlike \x, never swallow a following
// digit). '?' is escaped so no trigraph can form.
void writeLiteral(std::ostream& out, const std::string& bytes) {
    static const char digits[] = "01234567";
    size_t column = 0;
    out << "    \"";
    for (unsigned char c : bytes) {
        if (column >= 96) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
            column += 1;
        } else {
            out << '\\' << digits[(c >> 6) & 7] << digits[(c >> 3) & 7] << digits[c & 7];
            column += 4;
        }
    }
    out << "\"";
}

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Dir:
            return "RawKind::Dir";
        case Kind::File:
            return "RawKind::File";
        case Kind::Compressed:
            return "RawKind::Compressed";
    }
    return "RawKind::Dir";
}

std::string cString(const std::string& s) {
    std::ostringstream out;
    writeLiteral(out, s);
    std::string text = out.str();
    return text.substr(4);  // without the indent
}

// A path as a line comment: nothing that could end the comment early or
// continue it onto the next line.
std::string commentText(std::string s) {
    for (char& c : s) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            c = '?';
        }
    }
    return s;
}

void writeTable(std::ostream& out, const std::map<std::string, Entry>& entries,
                const std::string& function) {
    out << "// Generated by embedgen from the web content directory. Do not edit.\n"
           "#include \"data/asset_table.hpp\"\n\n"
           "namespace data {\nnamespace {\n\n";
    size_t index = 0;
    for (const auto& [path, e] : entries) {
        if (e.kind != Kind::Dir) {
            out << "// " << commentText(path) << "\nconst char kBytes" << index << "[] =\n";
            writeLiteral(out, e.bytes);
            out << ";\n\n";
        }
        ++index;
    }
    out << "const RawEntry kEntries[] = {\n";
    index = 0;
    for (const auto& [path, e] : entries) {
        out << "    {" << cString(path) << ", " << kindName(e.kind) << ", " << e.modTimeNs
            << "LL, ";
        if (e.kind == Kind::Dir) {
            out << "nullptr, 0, 0},\n";
        } else {
            out << "kBytes" << index << ", " << e.bytes.size() << "u, " << e.uncompressedSize
                << "LL},\n";
        }
        ++index;
    }
    out << "};\n\n}  // namespace\n\n"
           "std::span<const RawEntry> "
        << function << "() { return kEntries; }\n\n}  // namespace data\n";
}

void printSummary(const std::map<std::string, Entry>& entries) {
    size_t dirs = 0, plain = 0, packed = 0;
    int64_t raw = 0, stored = 0;
    for (const auto& [path, e] : entries) {
        dirs += e.kind == Kind::Dir;
        plain += e.kind == Kind::File;
        packed += e.kind == Kind::Compressed;
        raw += e.uncompressedSize;
        stored += static_cast<int64_t>(e.bytes.size());
    }
    std::cout << "embedgen: " << entries.size() << " entries: " << dirs << " directories, "
              << plain + packed << " files (" << packed << " compressed, " << plain << " stored); "
              << raw << " bytes, " << stored << " as stored\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: embedgen CONTENT_DIR OUTPUT.cpp [FUNCTION]\n";
        return 2;
    }
    std::string function = argc == 4 ? argv[3] : "EmbeddedTable";
    fs::path root = argv[1];
    if (!fs::is_directory(root)) {
        std::cerr << "embedgen: " << root << " is not a directory\n";
        return 1;
    }
    std::map<std::string, Entry> entries;
    if (!collect(root, entries)) {
        return 1;
    }
    std::ostringstream text;
    writeTable(text, entries, function);
    // Written to a temporary name first, so an interrupted run never leaves
    // a truncated table behind that the build would take as up to date.
    fs::path out = argv[2];
    fs::path tmp = out;
    tmp += ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << text.str();
        if (!file.flush()) {
            std::cerr << "embedgen: cannot write " << tmp << "\n";
            return 1;
        }
    }
    std::error_code ec;
    fs::rename(tmp, out, ec);
    if (ec) {
        std::cerr << "embedgen: cannot rename to " << out << ": " << ec.message() << "\n";
        return 1;
    }
    printSummary(entries);
    return 0;
}
