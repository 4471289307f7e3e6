/*
 * Builds the process configuration from the environment, a secrets file and fixed defaults.
 * DeploymentSecrets loads the api password and token key once, the environment taking precedence
 * over the file field by field. DefaultSettings derives the firmware URL from that password, so
 * the secrets are read before the defaults are built. ProcessSettings is a mutable copy of the
 * defaults, and Settings::Load overrides a Settings object's fields from environment variables.
 */
#include "utils/settings.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "utils/paths.hpp"

namespace utils {
namespace {

const char* nonEmptyEnv(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset.
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

int32_t parseVerbose(std::string_view text) {
    int32_t out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be a base-10 int32: 3 gives 3, while 3x or 99999999999 give 0.
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return 0;
    }
    return out;
}

void loadLimit(const char* name, uint64_t& limit) {
    const char* v = nonEmptyEnv(name);
    if (v == nullptr) {
        return;
    }
    std::string_view text(v);
    uint64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Only a positive whole number replaces the limit; 0, a sign or trailing text leave it as it
    // was.
    if (ec == std::errc() && ptr == text.data() + text.size() && parsed > 0) {
        limit = parsed;
    }
}

std::string randomKey() {
    std::string key(32, '\0');
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so it is called until all 32 are filled.
    while (got < key.size()) {
        ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        }
    }
    return key;
}

std::string secretsPath() {
    if (const char* p = nonEmptyEnv("MIVRA_SECRETS_FILE")) {
        return p;
    }
    return DevicePath("/switch/.mivraweb_secrets");
}

// Reads the secrets file; a file that group or others can read is refused so
// that a deployment mistake does not go unnoticed.
Secrets readSecretsFile(std::string& problem) {
    const std::string path = secretsPath();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        problem = "secrets file " + path + " not found";
        return {};
    }
    // Any permission bit for group or others refuses the file, even read-only ones such as 0640.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        problem = "secrets file " + path + " is accessible to group or others, ignored";
        return {};
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return ParseSecrets(text.str());
}

Secrets loadSecrets() {
    std::string problem;
    Secrets fromFile = readSecretsFile(problem);
    Secrets s;
    const char* pw = nonEmptyEnv("MIVRA_API_PASSWORD");
    s.apiPassword = pw != nullptr ? pw : fromFile.apiPassword;
    const char* key = nonEmptyEnv("MIVRA_TOKEN_KEY");
    s.tokenKey = key != nullptr ? key : fromFile.tokenKey;
    // With no key from either source a random one is made; it lasts only for this process, so
    // tokens from an earlier run fail TokenValid.
    if (s.tokenKey.empty()) {
        s.tokenKey = randomKey();
        s.tokenKeyGenerated = true;
    }
    // The file's problem is kept only when some field was left to come from the file.
    if (pw == nullptr || key == nullptr) {
        s.problem = problem;
    }
    return s;
}

}  // namespace

Secrets ParseSecrets(const std::string& text) {
    Secrets s;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto eq = line.find('=');
        // Blank lines, # comments and lines without = are skipped. The name ends at the first =,
        // so values may contain = and keep surrounding spaces; a later line for the same name
        // replaces an earlier one, and other names are ignored.
        if (line.empty() || line[0] == '#' || eq == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (name == "api_password") {
            s.apiPassword = value;
        } else if (name == "token_key") {
            s.tokenKey = value;
        }
    }
    return s;
}

std::string DefaultFirmwareURL(const std::string& apiPassword) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = std::string("http://") + kApiUser + ":";
    for (unsigned char c : apiPassword) {
        // Bytes outside the URL unreserved set are percent-encoded: p@ss gives p%40ss.
        bool unreserved = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 15]);
        }
    }
    return url + "@localhost:9080/json_rpc";
}

const Secrets& DeploymentSecrets() {
    static const Secrets secrets = loadSecrets();
    return secrets;
}

const Settings& DefaultSettings() {
    // Built on first use, after DeploymentSecrets has been loaded for the URL.
    static const Settings defaults{
        .HTTPVtssDest = DefaultFirmwareURL(DeploymentSecrets().apiPassword),
        .HTTPListenOn = ":80",
        .HTTPSListenOn = ":443",
        .HTTPSCert = DevicePath("/switch/.mivraweb_ca/PLOR.crt"),
        .HTTPSKey = DevicePath("/switch/.mivraweb_ca/PLOR.key"),
        .Verbose = 0,
        .LogFn = DevicePath("/tmp/mivraweb.log"),
    };
    return defaults;
}

Settings& ProcessSettings() {
    // A copy of the defaults that callers may change.
    static Settings settings = DefaultSettings();
    return settings;
}

void Settings::Load() {
    if (const char* v = nonEmptyEnv("VTSSAPI_ENDPOINT")) {
        HTTPVtssDest = v;
    }
    if (const char* v = nonEmptyEnv("PORT")) {
        HTTPListenOn = v;
    }
    if (const char* v = nonEmptyEnv("VERBOSE")) {
        // An invalid VERBOSE gives 0 rather than keeping the earlier value.
        Verbose = parseVerbose(v);
    }
    if (const char* v = nonEmptyEnv("LOGFN")) {
        LogFn = v;
    }
    loadLimit("MIVRA_BODY_LIMIT", BodyLimit);
    loadLimit("MIVRA_UPLOAD_LIMIT", UploadLimit);
}

}  // namespace utils
