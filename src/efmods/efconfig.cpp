/*
 * Keeps every module's settings in one JSON file. Load reads the file into a name-to-raw-text map
 * and hands each registered module its text. A save pass asks each module to refill its text, then
 * rewrites the whole file atomically. RequestSave starts one worker thread lazily and counts
 * requests; the worker runs one pass per request, and WaitSaved blocks on the same counters.
 * fileMu_ serialises all access to the map and the file, queueMu_ guards the counters, and the
 * worker drops queueMu_ during a pass.
 */
#include "efmods/efconfig.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "efmods/efmain.hpp"
#include "utils/fdio.hpp"
#include "utils/paths.hpp"
#include "utils/rawjson.hpp"

namespace efmods {
namespace {

namespace rawjson = utils::rawjson;

constexpr mode_t kFileMode = 0644;

// A missing or unreadable file gives empty text, which fails to parse, so mapFileLoad returns an
// empty map.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Escapes the characters that must not appear literally when JSON ends up
// inside HTML or a script. In valid JSON they can only occur inside strings.
std::string htmlSafe(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; the three bytes become
            // one escape, hence skipping two more.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void syncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Parent directory of path: "efcfg.json" gives ".", "/efcfg.json" gives "/",
    // "/switch/efcfg.json" gives "/switch".
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // Flushing the directory makes the rename itself durable; failures here are ignored.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Writes a temporary file beside path and renames it over path, so that the
// file holds either its old or its new content at every moment, also after
// a power loss.
bool replaceFile(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmp.XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, kFileMode) == 0 && utils::WriteAll(fd, data) && ::fsync(fd) == 0;
    // close runs even when an earlier step failed, and its own failure also counts.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    syncDirectoryOf(path);
    return true;
}

// Reads a boolean member: absent or null is false. False when present with
// another type.
bool readFlag(const nlohmann::json& obj, const char* key, bool& flag) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        flag = false;
        return true;
    }
    if (!it->is_boolean()) {
        return false;
    }
    flag = it->get<bool>();
    return true;
}

}  // namespace

std::string ConfigFilePath() {
    return utils::DevicePath("/switch/efcfg.json");
}

ConfigMap mapFileLoad(const std::string& path) {
    const std::string text = readWholeFile(path);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return {};
    }
    ConfigMap map;
    for (const auto& item : parsed.items()) {
        // Copies each member's text from the original bytes rather than re-dumping the parsed
        // value, so numbers and layout stay as written. Members for which no raw text is found are
        // dropped.
        if (auto raw = rawjson::Member(text, item.key())) {
            map[item.key()] = std::string(*raw);
        }
    }
    return map;
}

void mapFileSave(const std::string& path, const ConfigMap& map) {
    std::string out = "{";
    for (const auto& [name, text] : map) {
        // Checks run while building, before anything is written, so one invalid text abandons the
        // whole file rather than writing a partial object.
        if (!rawjson::Valid(text)) {
            return;
        }
        if (out.size() > 1) {
            out += ',';
        }
        out += rawjson::Quote(name);
        out += ':';
        out += rawjson::Compact(text);
    }
    out += '}';
    (void)replaceFile(path, htmlSafe(out));
}

HTTPSConf ParseHTTPSConf(const std::string& plorutilText) {
    auto j = nlohmann::json::parse(plorutilText, nullptr, false);
    if (!j.is_object()) {
        return {};
    }
    auto config = j.find("https_config");
    if (config == j.end() || config->is_null()) {
        return {};
    }
    HTTPSConf conf;
    // Any wrong type gives both flags false, not a partly filled result.
    if (!config->is_object() || !readFlag(*config, "https_enabled", conf.enabled) ||
        !readFlag(*config, "https_forced", conf.forced)) {
        return {};
    }
    return conf;
}

ConfigStore::ConfigStore(const Registry& modules, std::string path)
    : modules_(modules), path_(std::move(path)) {}

ConfigStore::~ConfigStore() {
    {
        std::lock_guard lock(queueMu_);
        // Set under queueMu_ so the worker, which tests it under the same lock, cannot miss the
        // notify.
        stopping_ = true;
    }
    queueCv_.notify_all();
    // The worker exits only once done_ equals requested_, so join waits for the queued passes.
    if (worker_.joinable()) {
        worker_.join();
    }
}

void ConfigStore::Load() {
    std::lock_guard lock(fileMu_);
    map_ = mapFileLoad(path_);
    for (const Registry::Entry& e : modules_.Entries()) {
        auto it = map_.find(e.name);
        std::string text = it == map_.end() ? std::string() : it->second;
        e.module->ConfigSerializer(ConfigOp::Load, text);
    }
}

void ConfigStore::savePassLocked() {
    for (const Registry::Entry& e : modules_.Entries()) {
        // operator[] creates an empty entry for a module the file lacked; the module must fill it,
        // since empty text stops mapFileSave.
        std::string& text = map_[e.name];
        e.module->ConfigSerializer(ConfigOp::Save, text);
    }
    mapFileSave(path_, map_);
}

void ConfigStore::SaveNow() {
    std::lock_guard lock(fileMu_);
    savePassLocked();
}

void ConfigStore::RequestSave() {
    {
        std::lock_guard lock(queueMu_);
        if (!worker_.joinable()) {
            try {
                // The worker is started on the first request and kept until destruction.
                worker_ = std::thread(&ConfigStore::worker, this);
            } catch (const std::system_error&) {
                // No thread to spare: save on the caller's task instead of
                // losing the change.
                std::lock_guard fileLock(fileMu_);
                // This pass is not counted in requested_, so WaitSaved never waits for it; it has
                // finished when RequestSave returns.
                savePassLocked();
                return;
            }
        }
        ++requested_;
    }
    queueCv_.notify_all();
}

void ConfigStore::WaitSaved() {
    std::unique_lock lock(queueMu_);
    // Passes run in order, so done_ reaching the count seen now covers every earlier request;
    // later requests do not extend the wait.
    const uint64_t target = requested_;
    queueCv_.wait(lock, [this, target] { return done_ >= target; });
}

void ConfigStore::worker() {
    std::unique_lock lock(queueMu_);
    for (;;) {
        queueCv_.wait(lock, [this] { return stopping_ || done_ < requested_; });
        // Woken with nothing pending means stopping_ is set.
        if (done_ == requested_) {
            return;  // stopping, nothing left to save
        }
        // Unlocked during the pass so RequestSave and WaitSaved are not blocked behind file I/O.
        lock.unlock();
        SaveNow();
        lock.lock();
        ++done_;
        queueCv_.notify_all();
    }
}

HTTPSConf ConfigStore::ReadHTTPSConf() {
    std::lock_guard lock(fileMu_);
    // Replaces the map with the file's current content, so the next save pass starts from it.
    map_ = mapFileLoad(path_);
    auto it = map_.find("plorutil");
    return ParseHTTPSConf(it == map_.end() ? std::string() : it->second);
}

ConfigStore& ProcessConfigStore() {
    // Never destroyed, so a save still running when the process exits finds
    // its store intact.
    static auto* store = new ConfigStore(Modules(), ConfigFilePath());
    return *store;
}

void ConfigLoad() {
    ProcessConfigStore().Load();
}

void ConfigSave() {
    ProcessConfigStore().RequestSave();
}

void ConfigSaveWait() {
    ProcessConfigStore().WaitSaved();
}

HTTPSConf GetHTTPSConf() {
    return ProcessConfigStore().ReadHTTPSConf();
}

}  // namespace efmods
