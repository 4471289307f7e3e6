// The firmware's configuration files as text: the running configuration is
// rendered from the state, and a configuration text (uploaded, or the
// startup configuration copied into the running one) is applied back.
// Also the form encodings the transfer endpoints receive.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "state.hpp"

namespace fwsim {

std::string RenderRunningConfig(const State& state);

// Applies a configuration text. With merge false the settings the text can
// carry are first reset to factory values. Nothing changes unless every
// line is understood; the answer then lists the refused lines.
struct ApplyReport {
    size_t lines = 0;
    std::vector<std::string> errors;
};
ApplyReport ApplyConfigText(State& state, std::string_view text, bool merge);

// The copy between running and startup configuration
// ("icfg.control.copy.set" with [{Copy, SourceConfigType,
// DestinationConfigType, Merge}]).
Outcome CopyConfig(State& state, const Json& params);

// application/x-www-form-urlencoded text (also a URL query) to its fields;
// the last of repeated names wins. Nullopt for a bad percent escape.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text);

struct FormPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string body;
};

// The boundary parameter of a multipart/form-data content type.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// The parts of a multipart/form-data body; nullopt when it is malformed.
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view body,
                                                    std::string_view boundary);

}  // namespace fwsim
