/*
 * Parses urlencoded text into ordered key/value lists, media-type style header values into a type
 * and parameters, and multipart/form-data bodies into FormData. ParseMediaType serves both
 * Content-Type and each part's Content-Disposition, relying on splitParams and paramValue to
 * honour quoted strings. ParseMultipart locates delimiters with findDelimiter and splits each part
 * into a header block and content. It hands both to addPart, which files the part as a value or as
 * an uploaded file.
 */
#include "web/form.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "web/text.hpp"

namespace web::detail {

namespace {

// Boost.URL's grammar parsers refuse characters that browsers and tools do
// send unescaped in queries and form bodies; only the escapes are checked
// here, as common servers do.
std::optional<std::string> decodeEscapes(std::string_view text, bool plusAsSpace) {
    // Fails on a malformed escape such as "%zz" or a trailing "%4". plusAsSpace turns '+' into a
    // space for query text but not for paths.
    auto view = boost::urls::make_pct_string_view(text);
    if (!view) {
        return std::nullopt;
    }
    boost::urls::encoding_opts opts;
    opts.space_as_plus = plusAsSpace;
    return view->decode(opts);
}

// Returns the text before the first delimiter and advances text past it, e.g. "a&b" gives "a" and
// leaves "b". Without a delimiter the whole rest is returned and text becomes empty.
std::string_view cutPrefix(std::string_view& text, std::string_view delimiter) {
    size_t at = text.find(delimiter);
    std::string_view head = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view{} : text.substr(at + delimiter.size());
    return head;
}

// A parameter value: a token, or a quoted string with backslash escapes.
std::string paramValue(std::string_view raw) {
    raw = TrimSpace(raw);
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
        return std::string(raw);
    }
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 2 < raw.size()) {
            ++i;
        }
        out += raw[i];
    }
    return out;
}

// Splits at ';' outside quoted strings.
std::vector<std::string_view> splitParams(std::string_view value) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            parts.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    // At least one part is always returned, which ParseMediaType relies on when it reads
    // parts.front().
    parts.push_back(value.substr(start));
    return parts;
}

utils::Error malformed(std::string_view what) {
    return utils::Fail("multipart: " + std::string(what), 400);
}

utils::Result<Headers> parsePartHeaders(std::string_view block) {
    Headers headers;
    while (!block.empty()) {
        std::string_view line = cutPrefix(block, "\r\n");
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return malformed("malformed part header");
        }
        headers.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
    return headers;
}

void addPart(FormData& form, const Headers& headers, std::string_view content) {
    MediaType disposition = ParseMediaType(headers.Get("Content-Disposition"));
    std::string name = disposition.Param("name");
    // Parts without a form-data disposition or without a name are ignored. A filename parameter,
    // even an empty one, makes the part a file.
    if (disposition.type != "form-data" || name.empty()) {
        return;
    }
    bool isFile = false;
    for (const auto& [key, value] : disposition.params) {
        isFile = isFile || key == "filename";
    }
    if (!isFile) {
        form.values.emplace_back(std::move(name), std::string(content));
        return;
    }
    UploadedFile file{disposition.Param("filename"), std::string(headers.Get("Content-Type")),
                      std::string(content)};
    form.files.emplace_back(std::move(name), std::move(file));
}

// The next "CRLF--boundary" that really is a delimiter: followed by "--" or
// by optional white space and CRLF (RFC 2046 section 5.1.1), not by more
// boundary-like text.
size_t findDelimiter(std::string_view body, std::string_view inner, size_t from) {
    // A miss resumes one byte further on; with boundary xy, "\r\n--xyz" is skipped because z
    // follows.
    for (size_t at = body.find(inner, from); at != std::string_view::npos;
         at = body.find(inner, at + 1)) {
        std::string_view after = body.substr(at + inner.size());
        if (after.substr(0, 2) == "--") {
            return at;
        }
        after.remove_prefix(std::min(after.find_first_not_of(" \t"), after.size()));
        if (after.substr(0, 2) == "\r\n") {
            return at;
        }
    }
    return std::string_view::npos;
}

}  // namespace

Values ParseQuery(std::string_view text) {
    Values values;
    while (!text.empty()) {
        std::string_view pair = cutPrefix(text, "&");
        // Empty pairs, as in "a=1&&b=2", are skipped. A pair without '=' gets an empty value, and
        // a pair with a bad escape is dropped. Order and duplicates are kept.
        if (pair.empty()) {
            continue;
        }
        size_t eq = pair.find('=');
        std::string_view rawKey = pair.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
        auto key = decodeEscapes(rawKey, true);
        auto value = decodeEscapes(rawValue, true);
        if (key && value) {
            values.emplace_back(std::move(*key), std::move(*value));
        }
    }
    return values;
}

std::optional<std::string> FirstValue(const Values& values, std::string_view key) {
    for (const auto& [k, v] : values) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<std::string> DecodePath(std::string_view encoded) {
    return decodeEscapes(encoded, false);
}

std::string MediaType::Param(std::string_view name) const {
    auto value = FirstValue(params, name);
    return value ? *value : std::string();
}

MediaType ParseMediaType(std::string_view value) {
    std::vector<std::string_view> parts = splitParams(value);
    MediaType media;
    // Type and parameter names are lowercased and values kept as they are: Text/HTML;
    // Charset="UTF-8" gives text/html with charset UTF-8. Parameters without '=' or without a name
    // are dropped.
    media.type = ToLower(TrimSpace(parts.front()));
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t eq = parts[i].find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string name = ToLower(TrimSpace(parts[i].substr(0, eq)));
        if (!name.empty()) {
            media.params.emplace_back(std::move(name), paramValue(parts[i].substr(eq + 1)));
        }
    }
    return media;
}

utils::Result<FormData> ParseMultipart(std::string_view body, std::string_view boundary) {
    // 70 is the boundary length limit of RFC 2046.
    if (boundary.empty() || boundary.size() > 70) {
        return malformed("missing or invalid boundary");
    }
    const std::string delimiter = "--" + std::string(boundary);
    const std::string inner = "\r\n" + delimiter;
    // The preamble before the first delimiter is ignored.
    size_t at = body.substr(0, delimiter.size()) == delimiter ? 0 : findDelimiter(body, inner, 0);
    if (at == std::string_view::npos) {
        return malformed("no delimiter");
    }
    // Skips the delimiter itself, leaving either "--" for the close or the rest of its line.
    body.remove_prefix(at + (at == 0 ? delimiter.size() : inner.size()));
    FormData form;
    for (;;) {
        if (body.substr(0, 2) == "--") {
            return form;
        }
        body.remove_prefix(std::min(body.find_first_not_of(" \t"), body.size()));
        if (body.substr(0, 2) != "\r\n") {
            return malformed("malformed delimiter line");
        }
        body.remove_prefix(2);
        // A part with no headers starts with a blank line, so its content begins 2 bytes in.
        // Otherwise the header block ends at the first blank line and content begins 4 bytes after
        // it.
        size_t headEnd = body.substr(0, 2) == "\r\n" ? 0 : body.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
            return malformed("unexpected end of body");
        }
        size_t contentStart = headEnd == 0 ? 2 : headEnd + 4;
        // The CRLF before the next delimiter belongs to the delimiter, not the content. A part
        // with no later delimiter fails the whole body rather than returning the parts so far.
        size_t next = findDelimiter(body, inner, contentStart);
        if (next == std::string_view::npos) {
            return malformed("unexpected end of body");
        }
        auto headers = parsePartHeaders(body.substr(0, headEnd));
        if (!headers) {
            return headers.error();
        }
        addPart(form, *headers, body.substr(contentStart, next - contentStart));
        // Continues just after the boundary text, so the loop next sees "--" or the white space
        // and CRLF ending the delimiter line.
        body.remove_prefix(next + inner.size());
    }
}

}  // namespace web::detail
