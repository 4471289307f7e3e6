/*
 * Simulates a chunked firmware upload endpoint. AcceptChunk gathers a chunk's fields and bytes
 * from the query and an optional multipart body, checks them, and stores the bytes in the shared
 * State's upload session under the chunk number; ChunkStatus reads that same session to say
 * whether a chunk, or the whole image, has arrived. A request whose identifier, chunk count or
 * total size differs from the session's starts a new session and drops the stored chunks. When the
 * count of stored chunks reaches the total, the chunks are joined, checked, and the outcome is
 * written to the "firmware.status.imageUpload" table.
 */
#include "chunkupload.hpp"

#include <charconv>
#include <optional>

#include "icfg.hpp"

namespace fwsim {
namespace {

const char* kStatusOk = "Status: 200\n";

struct ChunkFields {
    uint32_t number = 0;
    uint32_t total = 0;
    uint64_t totalSize = 0;
    std::string identifier;
    std::optional<uint64_t> currentSize;
};

// The field must be a whole decimal number: a missing or empty field, a sign or space, trailing
// characters such as "12a", or a value past 64 bits all give nullopt.
std::optional<uint64_t> unsignedField(const std::map<std::string, std::string>& f,
                                      const char* name) {
    auto it = f.find(name);
    uint64_t v = 0;
    if (it == f.end() || it->second.empty()) {
        return std::nullopt;
    }
    const std::string& s = it->second;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// The chunk fields, or the reason they are unusable.
std::optional<std::string> readFields(const std::map<std::string, std::string>& f,
                                      ChunkFields& out) {
    auto number = unsignedField(f, "resumableChunkNumber");
    auto total = unsignedField(f, "resumableTotalChunks");
    auto size = unsignedField(f, "resumableTotalSize");
    auto id = f.find("resumableIdentifier");
    if (!number || !total || !size || id == f.end()) {
        return "chunk number, total chunks, total size and identifier are required";
    }
    // With total 3, only numbers 1 to 3 pass. Narrowing to uint32_t below happens only after this
    // check, so nothing is cut off, since kMaxChunks fits.
    if (*total == 0 || *total > kMaxChunks || *number == 0 || *number > *total) {
        return "chunk number out of range";
    }
    if (*size == 0 || *size > kMaxImageSize) {
        return "image size out of range";
    }
    if (id->second.empty() || id->second.size() > 128) {
        return "identifier of 1 to 128 characters required";
    }
    // currentSize stays empty when the field is absent, and then AcceptChunk skips its size check.
    out = ChunkFields{uint32_t(*number), uint32_t(*total), *size, id->second,
                      unsignedField(f, "resumableCurrentChunkSize")};
    return std::nullopt;
}

UploadAnswer refuse(const std::string& why) {
    return UploadAnswer{400, "Status: 400 " + why + "\n"};
}

void setUploadStatus(State& state, const char* status) {
    state.tables["firmware.status.imageUpload"] = Json{{"Status", status}};
}

// The chunk's fields and bytes from the query and, for a multipart body,
// from its form fields and its part "file".
std::optional<std::string> collect(std::string_view query, std::string_view contentType,
                                   std::string_view body,
                                   std::map<std::string, std::string>& fields, std::string& data) {
    auto q = ParseForm(query);
    if (!q) {
        return "unreadable query";
    }
    // Query fields are copied first, so a multipart form field of the same name overwrites them.
    fields = *q;
    auto boundary = MultipartBoundary(contentType);
    if (!boundary) {
        data = std::string(body);
        return std::nullopt;
    }
    auto parts = ParseMultipart(body, *boundary);
    if (!parts) {
        return "malformed multipart body";
    }
    bool haveFile = false;
    for (auto& p : *parts) {
        if (p.name == "file") {
            data = std::move(p.body);
            haveFile = true;
        } else {
            // For a repeated name, the later part wins; for several "file" parts, the last one
            // supplies the bytes.
            fields[p.name] = p.body;
        }
    }
    return haveFile ? std::nullopt : std::optional<std::string>("no part named file");
}

void finishImage(State& state) {
    ChunkSession& s = state.upload;
    std::string image;
    image.reserve(s.receivedBytes);
    for (auto& [n, data] : s.chunks) {
        image += data;
    }
    // Clearing frees the chunk memory. The complete flag makes later chunks of the same upload be
    // refused and makes ChunkStatus answer 200.
    s.chunks.clear();
    s.complete = true;
    // Both checks must hold: the joined length must equal the declared total size, and the first
    // four bytes must match.
    bool valid = image.size() == s.totalSize && HasImageHeader(image);
    setUploadStatus(state, valid ? "success" : "errInvalidImage");
}

}  // namespace

bool HasImageHeader(std::string_view image) {
    return image.size() >= 4 && static_cast<unsigned char>(image[0]) == 0x27 &&
           static_cast<unsigned char>(image[1]) == 0x05 &&
           static_cast<unsigned char>(image[2]) == 0x19 &&
           static_cast<unsigned char>(image[3]) == 0x56;
}

UploadAnswer AcceptChunk(State& state, std::string_view query, std::string_view contentType,
                         std::string_view body) {
    std::map<std::string, std::string> fields;
    std::string data;
    ChunkFields c;
    if (auto why = collect(query, contentType, body, fields, data)) {
        return refuse(*why);
    }
    if (auto why = readFields(fields, c)) {
        return refuse(*why);
    }
    if (c.currentSize && *c.currentSize != data.size()) {
        return refuse("chunk size does not match its bytes");
    }
    ChunkSession& s = state.upload;
    // A resent chunk of the same upload keeps the session, complete flag included. Any change in
    // the triple discards what was stored.
    if (s.identifier != c.identifier || s.totalChunks != c.total || s.totalSize != c.totalSize) {
        s = ChunkSession{c.identifier, c.total, c.totalSize, {}, 0, false};
    }
    if (s.complete) {
        return refuse("this image has already arrived");
    }
    auto [it, added] = s.chunks.try_emplace(c.number);
    // A repeated chunk number replaces its old bytes, which are subtracted first. With a total of
    // 100 and 60 bytes received, 30 of them in chunk 2, a new 40-byte chunk 2 gives without = 30
    // and a new total of 70, so it is accepted.
    uint64_t without = s.receivedBytes - (added ? 0 : it->second.size());
    if (without + data.size() > s.totalSize) {
        // Only a slot this call created is removed, so a refused chunk never counts toward
        // chunks.size(). A refused resend keeps the earlier bytes.
        if (added) {
            s.chunks.erase(it);
        }
        return refuse("chunks exceed the image size");
    }
    s.receivedBytes = without + data.size();
    it->second = std::move(data);
    setUploadStatus(state, "uploading");
    // Completion counts distinct chunk numbers, not bytes.
    if (s.chunks.size() == s.totalChunks) {
        finishImage(state);
    }
    return UploadAnswer{200, kStatusOk};
}

UploadAnswer ChunkStatus(const State& state, std::string_view query) {
    auto q = ParseForm(query);
    if (!q) {
        return refuse("unreadable query");
    }
    const ChunkSession& s = state.upload;
    // Without a chunk number, the answer is 200 with the status line once the image is complete,
    // and otherwise an empty 204.
    if (q->count("resumableChunkNumber") == 0) {
        return UploadAnswer{s.complete ? 200 : 204, s.complete ? kStatusOk : ""};
    }
    ChunkFields c;
    if (auto why = readFields(*q, c)) {
        return refuse(*why);
    }
    // After completion the chunks are cleared, so any valid number of the same identifier answers
    // 200.
    bool have = s.identifier == c.identifier && (s.complete || s.chunks.count(c.number) != 0);
    return UploadAnswer{have ? 200 : 204, have ? kStatusOk : ""};
}

}  // namespace fwsim
