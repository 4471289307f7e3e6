/*
 * Serves the embedded file tree over HTTP. serveStatic cleans the request path, opens it in the
 * tree and hands the handle either to the directory path or to serveFile, then closes it. A
 * directory gets a redirect to its slash form, its index.html, or a generated listing. A file gets
 * Last-Modified, a 304 from If-Modified-Since, or a 416, 206 or 200 from Range and If-Range, with
 * the body read into one buffer. Dates travel as whole Unix seconds, so the Last-Modified text
 * that is sent is exactly the text If-Range is compared against.
 */
#include "data/static_handler.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace data {

namespace {

namespace chr = std::chrono;

// Upper bound for one Read call in readSpan; the answer buffer is already full size, so the chunk
// only limits how much each call decompresses or copies.
constexpr size_t kReadChunk = 64 * 1024;

// kDays is indexed by weekday::c_encoding (0 is Sunday) and kMonths by month number minus one;
// ParseHTTPDate also searches kMonths, case-sensitively.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TypeByExtension {
    const char* ext;
    const char* type;
};
// Extensions are lowercase and without the dot; ContentTypeFor scans the whole table, so the order
// does not matter.
constexpr TypeByExtension kTypes[] = {
    {"css", "text/css; charset=utf-8"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
};

// Each char is passed to tolower as unsigned char, because a negative char value would be
// undefined there.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// floor, not truncation: a time before 1970 with a fraction goes to the earlier second.
// Last-Modified and the If-Modified-Since comparison both use this value.
int64_t unixSeconds(TimePoint t) {
    return chr::floor<chr::seconds>(t).time_since_epoch().count();
}

// Keeps only the last two decimal digits, e.g. 7 gives "07" and 123 gives "23"; callers pass days
// and clock fields, which stay under 100.
std::string twoDigits(unsigned v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// Digits only, no sign, no overflow.
std::optional<int64_t> parseCount(std::string_view s) {
    // At most 18 digits keeps v below 10^18, under INT64_MAX of about 9.22 * 10^18, so the loop
    // cannot overflow.
    if (s.empty() || s.size() > 18) {
        return std::nullopt;
    }
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

// ParseHTTPDate passes at most four digits, so the cast to int cannot lose anything.
std::optional<int> parseFixed(std::string_view s) {
    auto v = parseCount(s);
    return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Reads length bytes from the handle's position, straight into the answer.
utils::Result<std::string> readSpan(Handle& h, int64_t length) {
    // A negative length gives an empty body. Reaching the end of data before the buffer is full
    // means the entry's recorded size exceeds its content, which becomes an error instead of a
    // short body.
    std::string out(static_cast<size_t>(std::max<int64_t>(length, 0)), '\0');
    size_t got = 0;
    while (got < out.size()) {
        size_t want = std::min(out.size() - got, kReadChunk);
        auto n = h.Read(std::span<char>(out.data() + got, want));
        if (!n) {
            if (IsEOF(n.error())) {
                return utils::Fail(h.Name() + ": content shorter than its recorded size");
            }
            return n.error();
        }
        got += *n;
    }
    return out;
}

// An absent or unparseable date never yields 304. Both sides are whole seconds: a file modified at
// second 100 and a header saying second 100 give 304.
bool notModified(const web::Context& ctx, int64_t modSeconds) {
    std::string_view ims = ctx.request().headers.Get("If-Modified-Since");
    if (ims.empty()) {
        return false;
    }
    auto since = ParseHTTPDate(ims);
    return since && modSeconds <= *since;
}

// The If-Range value must equal the sent Last-Modified text after trimming; an entity tag or any
// other date spelling makes the answer the whole file.
RangeRequest wantedRange(const web::Context& ctx, int64_t size, const std::string& lastModified) {
    const web::Headers& h = ctx.request().headers;
    std::string_view ifRange = h.Get("If-Range");
    // A range is only safe against the version the client already holds.
    if (!ifRange.empty() && trim(ifRange) != lastModified) {
        return {};
    }
    return ParseRange(h.Get("Range"), size);
}

// Each header is set before the 304 check, so a 304 carries them too. For size 1000 and
// "bytes=0-499" the answer is 206 with "bytes 0-499/1000", a seek to 0 and a 500-byte read. A
// whole answer does not seek, since the handle is freshly opened at position 0.
utils::Status serveFile(web::Context& ctx, Handle& h) {
    const int64_t size = h.Size();
    const int64_t modSeconds = unixSeconds(h.ModTime());
    const std::string lastModified = FormatHTTPDate(modSeconds);
    web::Headers& out = ctx.response().headers;
    out.Set("Last-Modified", lastModified);
    // Revalidate on every use: after a firmware update the same names may
    // carry new content, and a 304 costs next to nothing.
    out.Set("Cache-Control", "no-cache");
    out.Set("Accept-Ranges", "bytes");
    if (notModified(ctx, modSeconds)) {
        ctx.NoContent(304);
        return {};
    }
    RangeRequest range = wantedRange(ctx, size, lastModified);
    if (range.outcome == RangeOutcome::Unsatisfiable) {
        out.Set("Content-Range", "bytes */" + std::to_string(size));
        ctx.JSON(416, R"({"message":"Requested Range Not Satisfiable"})");
        return {};
    }
    int status = 200;
    int64_t start = 0;
    int64_t length = size;
    if (range.outcome == RangeOutcome::Partial) {
        status = 206;
        start = range.range.start;
        length = range.range.length;
        out.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                     std::to_string(start + length - 1) + "/" +
                                     std::to_string(size));
        if (auto pos = h.Seek(start, 0); !pos) {
            return pos.error();
        }
    }
    auto body = readSpan(h, length);
    if (!body) {
        return body.error();
    }
    ctx.Blob(status, ContentTypeFor(h.Name()), std::move(*body));
    return {};
}

// Escapes the listing's title and link texts, so a name cannot inject markup.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Encodes byte by byte, keeping only unreserved characters: "a b.txt" becomes "a%20b.txt", and
// each byte of a multi-byte UTF-8 name becomes its own %XX.
std::string urlEscapeSegment(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Readdir(0) returns every remaining entry, in the name order the tree keeps. Directories get a
// trailing slash in both link and text, and the title gets one except at the root.
utils::Status serveListing(web::Context& ctx, Handle& dir, const std::string& path) {
    auto entries = dir.Readdir(0);
    if (!entries) {
        return entries.error();
    }
    std::string title = htmlEscape(path == "/" ? path : path + "/");
    std::string html = "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Index of " + title +
                       "</title>\n<h1>Index of " + title + "</h1>\n<pre>\n";
    for (const Entry* e : *entries) {
        std::string suffix = e->IsDir() ? "/" : "";
        html += "<a href=\"" + urlEscapeSegment(e->Name()) + suffix + "\">" +
                htmlEscape(e->Name()) + suffix + "</a>\n";
    }
    html += "</pre>\n";
    // Listings never answer 304; they only carry the directory's time.
    ctx.response().headers.Set("Last-Modified", FormatHTTPDate(unixSeconds(dir.ModTime())));
    ctx.response().headers.Set("Cache-Control", "no-cache");
    ctx.HTML(200, std::move(html));
    return {};
}

// "/static?x=1" is redirected to "/static/?x=1". For the root the index path is "/index.html", not
// "//index.html". An index.html that is a directory is not served; the listing is shown instead.
utils::Status serveDirectory(const FS& fs, web::Context& ctx, Handle& dir,
                             const std::string& path) {
    const web::Request& req = ctx.request();
    if (path != "/" && (req.path.empty() || req.path.back() != '/')) {
        // Relative links inside the directory need the trailing slash. The
        // location is built from the cleaned path, which always starts with
        // exactly one slash, so it can never name another host.
        std::string location = path + "/";
        if (!req.rawQuery.empty()) {
            location += "?" + req.rawQuery;
        }
        ctx.Redirect(301, location);
        return {};
    }
    std::string indexPath = (path == "/" ? "" : path) + "/index.html";
    if (const Entry* index = fs.Lookup(indexPath); index != nullptr && !index->IsDir()) {
        auto h = fs.Open(indexPath);
        if (!h) {
            return h.error();
        }
        return serveFile(ctx, **h);
    }
    return serveListing(ctx, dir, path);
}

utils::Status serveStatic(const FS& fs, web::Context& ctx) {
    // Cleaning first means ".." cannot leave the tree and every path starts with one slash.
    const std::string path = CleanPath(ctx.request().path);
    auto h = fs.Open(path);
    if (!h) {
        // Only a missing path becomes 404; any other open failure passes through unchanged.
        if (IsNotExist(h.error())) {
            return utils::Fail("Not Found", 404);
        }
        return h.error();
    }
    Handle& handle = **h;
    utils::Status st =
        handle.IsDir() ? serveDirectory(fs, ctx, handle, path) : serveFile(ctx, handle);
    (void)handle.Close();
    return st;
}

}  // namespace

web::Handler StaticHandler(const FS& fs) {
    // The lambda keeps a reference to fs, so fs must outlive every call of the handler.
    return [&fs](web::Context& ctx) { return serveStatic(fs, ctx); };
}

// The extension is whatever follows the last dot, lowercased: "app.min.JS" gives "js". A name
// without a dot, ending in a dot, or with an unlisted extension gets application/octet-stream.
std::string_view ContentTypeFor(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    std::string ext = lower(name.substr(dot + 1));
    for (const auto& t : kTypes) {
        if (ext == t.ext) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". Years are zero-padded to four digits, the width
// ParseHTTPDate reads.
std::string FormatHTTPDate(int64_t unixSecs) {
    chr::sys_seconds t{chr::seconds(unixSecs)};
    chr::sys_days day = chr::floor<chr::days>(t);
    chr::year_month_day ymd{day};
    chr::hh_mm_ss<chr::seconds> hms{t - day};
    chr::weekday wd{day};
    int year = static_cast<int>(ymd.year());
    std::string y = std::to_string(year);
    y.insert(0, y.size() < 4 ? 4 - y.size() : 0, '0');
    return std::string(kDays[wd.c_encoding()]) + ", " +
           twoDigits(static_cast<unsigned>(ymd.day())) + " " +
           kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " + y + " " +
           twoDigits(static_cast<unsigned>(hms.hours().count())) + ":" +
           twoDigits(static_cast<unsigned>(hms.minutes().count())) + ":" +
           twoDigits(static_cast<unsigned>(hms.seconds().count())) + " GMT";
}

// Accepts only the fixed 29-character form. The weekday name is not checked, a space-padded day
// fails, and second 60 is added as it is. ymd.ok rejects dates such as 31 Feb. "Sun, 06 Nov 1994
// 08:49:37 GMT" gives 9075 days, so 784080000 + 31777 = 784111777.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    s = trim(s);
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
        return std::nullopt;
    }
    auto month = std::find_if(kMonths.begin(), kMonths.end(),
                              [&](const char* m) { return s.substr(8, 3) == m; });
    auto day = parseFixed(s.substr(5, 2));
    auto year = parseFixed(s.substr(12, 4));
    auto hour = parseFixed(s.substr(17, 2));
    auto minute = parseFixed(s.substr(20, 2));
    auto second = parseFixed(s.substr(23, 2));
    if (month == kMonths.end() || !day || !year || !hour || !minute || !second || *hour > 23 ||
        *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    chr::year_month_day ymd{chr::year(*year),
                            chr::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                            chr::day(static_cast<unsigned>(*day))};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    int64_t days = chr::sys_days(ymd).time_since_epoch().count();
    return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// "bytes=" matches in any case. An empty representation, several ranges or malformed input give
// Whole. For size 1000: "-500" gives start 500 length 500; "-5000" is clamped to the whole file
// but still Partial; "-0" and "1000-" are Unsatisfiable; "0-9999" is clamped to length 1000.
RangeRequest ParseRange(std::string_view header, int64_t size) {
    header = trim(header);
    if (size <= 0 || header.size() < 6 || lower(header.substr(0, 6)) != "bytes=") {
        return {};
    }
    std::string_view spec = trim(header.substr(6));
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) {
        return {};
    }
    std::string_view first = trim(spec.substr(0, dash));
    std::string_view last = trim(spec.substr(dash + 1));
    if (first.empty()) {
        auto suffix = parseCount(last);
        if (!suffix) {
            return {};
        }
        if (*suffix == 0) {
            return {RangeOutcome::Unsatisfiable, {}};
        }
        int64_t n = std::min(*suffix, size);
        return {RangeOutcome::Partial, {size - n, n}};
    }
    auto start = parseCount(first);
    // An open end ("500-") starts as a copy of start so that the end-before-start check passes; it
    // becomes size - 1 once start is known to lie inside.
    std::optional<int64_t> end = last.empty() ? start : parseCount(last);
    if (!start || !end || *end < *start) {
        return {};
    }
    if (*start >= size) {
        return {RangeOutcome::Unsatisfiable, {}};
    }
    if (last.empty()) {
        end = size - 1;
    }
    int64_t stop = std::min(*end, size - 1);
    return {RangeOutcome::Partial, {*start, stop - *start + 1}};
}

}  // namespace data
