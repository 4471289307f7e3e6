// Module settings: one JSON file holding one value per module, read once at
// start and rewritten in the background after configuration changes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace efmods {

class Registry;

// Module name → the module's settings as raw JSON text.
using ConfigMap = std::map<std::string, std::string>;

// The settings file under the root prefix.
std::string ConfigFilePath();

// The members of the JSON object in the file, each value exactly as written.
// A missing, unreadable or malformed file, or one whose top level is not an
// object, gives an empty map.
ConfigMap mapFileLoad(const std::string& path);

// Writes map as one compact JSON object, members in byte order of their
// names, with <, >, &, U+2028 and U+2029 escaped inside strings, mode
// rw-r--r--. The file is replaced atomically, so readers and a power loss
// see either the old or the new content. When any text is not valid JSON
// (the empty text included) nothing is written. Write failures are ignored:
// the next save tries again.
void mapFileSave(const std::string& path, const ConfigMap& map);

// The HTTPS flags kept by the host utility module.
struct HTTPSConf {
    bool enabled = false;
    bool forced = false;
};

// Reads the flags from the "plorutil" text; both off when it does not parse.
HTTPSConf ParseHTTPSConf(const std::string& plorutilText);

// The settings of a set of modules, kept in one file. One lock guards the
// in-memory map and the file: loads, saves and HTTPS reads run one at a
// time. Saves run on a worker thread of the store's own, one complete pass
// for every request, in order.
class ConfigStore {
  public:
    ConfigStore(const Registry& modules, std::string path);
    // Waits for the passes already requested, then stops the worker.
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Replaces the map by the file and hands every module its text ("" when
    // the file has none).
    void Load();
    // Asks for one save pass and returns at once.
    void RequestSave();
    // Returns once every pass requested before the call has been written.
    void WaitSaved();
    // Rereads the file and returns the HTTPS flags from it.
    HTTPSConf ReadHTTPSConf();

    // One save pass on the calling thread.
    void SaveNow();

  private:
    void worker();
    void savePassLocked();

    const Registry& modules_;
    const std::string path_;

    std::mutex fileMu_;  // the map and the file
    ConfigMap map_;

    std::mutex queueMu_;
    std::condition_variable queueCv_;
    uint64_t requested_ = 0;
    uint64_t done_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

// The process store: the registry's modules and ConfigFilePath().
ConfigStore& ProcessConfigStore();

// Called once at start, right after Init.
void ConfigLoad();
// Starts a background save of all modules' settings and returns at once.
void ConfigSave();
// Returns once every save started before the call has been written.
void ConfigSaveWait();
HTTPSConf GetHTTPSConf();

}  // namespace efmods
