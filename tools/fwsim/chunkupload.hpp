// Firmware images arriving in chunks at /config/firmware/chunkupload, in the
// resumable-upload convention: every chunk carries its number (from 1), the
// number of chunks, the image size and an identifier of the upload, as URL
// query fields or as form fields of a multipart body whose part "file"
// holds the bytes (a body that is not multipart is the bytes themselves).
//
// POST stores a chunk and answers "Status: 200"; GET with a chunk's fields
// answers "Status: 200" when that chunk has arrived and nothing otherwise;
// GET without fields answers "Status: 200" once a whole image has arrived.
// A complete image is checked for the boot loader's image header; the
// result shows in "firmware.status.imageUpload.get".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "state.hpp"

namespace fwsim {

inline constexpr uint64_t kMaxImageSize = 64ull * 1024 * 1024;
inline constexpr uint32_t kMaxChunks = 10000;

struct UploadAnswer {
    int status = 200;
    std::string body;
};

UploadAnswer AcceptChunk(State& state, std::string_view query, std::string_view contentType,
                         std::string_view body);
UploadAnswer ChunkStatus(const State& state, std::string_view query);

// The first four bytes of a bootable image (big-endian 0x27051956).
bool HasImageHeader(std::string_view image);

}  // namespace fwsim
