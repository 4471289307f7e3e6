// Process settings: built-in defaults overlaid once at start by environment
// variables, plus the deployment secrets (internal API password, token
// signing key), which never live in the program itself.
#pragma once

#include <cstdint>
#include <string>

namespace utils {

struct Settings {
    std::string HTTPVtssDest;
    std::string HTTPListenOn;
    std::string HTTPSListenOn;
    std::string HTTPSCert;
    std::string HTTPSKey;
    int32_t Verbose = 0;
    std::string LogFn;
    // Request body limits in bytes: JSON-RPC and form routes
    // (MIVRA_BODY_LIMIT), configuration and firmware uploads
    // (MIVRA_UPLOAD_LIMIT). Beyond them a request is answered 413.
    uint64_t BodyLimit = 1024 * 1024;
    uint64_t UploadLimit = 32 * 1024 * 1024;

    // Overlays VTSSAPI_ENDPOINT, PORT, VERBOSE and LOGFN, in this order, then
    // the two body limits; an unset or empty variable (or a limit that is
    // not a positive number) keeps the current value.
    void Load();
};

// The built-in default record. Never changed after it is first built; short
// lived firmware clients use its HTTPVtssDest whatever VTSSAPI_ENDPOINT says.
const Settings& DefaultSettings();

// The process instance: a copy of the defaults until Load() runs at start.
Settings& ProcessSettings();

// Deployment secrets. Read once, on first use, from the environment
// (MIVRA_API_PASSWORD, MIVRA_TOKEN_KEY) or else from the secrets file named by
// MIVRA_SECRETS_FILE (default /switch/.mivraweb_secrets, under the root
// prefix), whose lines are "api_password=..." and "token_key=...". A file
// that others may read is refused.
struct Secrets {
    std::string apiPassword;
    std::string tokenKey;
    // True when tokenKey was generated for this process because the
    // deployment supplied none.
    bool tokenKeyGenerated = false;
    // What went wrong while reading the secrets, for one log record at start.
    std::string problem;
};

const Secrets& DeploymentSecrets();

// Parses the secrets file format; exposed for tests.
Secrets ParseSecrets(const std::string& text);

// The user name of the internal API credentials.
inline constexpr const char* kApiUser = "api";

// "http://api:<password>@localhost:9080/json_rpc", with the password
// percent-encoded so that any character survives the URL.
std::string DefaultFirmwareURL(const std::string& apiPassword);

}  // namespace utils
