/*
 * Keeps the simulated switch's user accounts as salted SHA-256 digests and handles the set and
 * delete requests on them. Put draws a fresh random salt on every call, so setting a password
 * again changes both the salt and the digest. Authenticate recomputes the digest and compares it
 * with CRYPTO_memcmp. ApplySet and ApplyDel validate their parameters, answer BadParams faults,
 * and refuse to demote or delete the last user at or above kAdminPrivilege. Save and Load carry
 * salt, digest and privilege, and Load replaces the table only when every entry is well formed.
 */
#include "users.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

#include "utils/base64.hpp"

namespace fwsim {
namespace {

constexpr size_t kSaltBytes = 16;

// Lowercase, two digits per byte, high nibble first, so the 16 salt bytes become 32 characters.
std::string toHex(const unsigned char* data, size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

// The salt is kept as hex text, and that text, not the raw bytes, is what digestOf puts in front
// of the password.
std::string newSalt() {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        // Without a random source no password can be stored safely.
        std::abort();
    }
    return toHex(salt, sizeof salt);
}

// SHA-256 over the hex salt followed by the password bytes, returned as 64 hex characters.
std::string digestOf(const std::string& salt, std::string_view password) {
    std::string input = salt;
    input.append(password);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
    return toHex(md, len);
}

bool printable(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Absent gives nullopt and leaves fault untouched. A non-integer, or a value outside 0 to 15, sets
// fault and also gives nullopt, so callers must test the fault, not the optional.
std::optional<int> privilegeMember(const Json& val, Fault& fault) {
    auto it = val.find("Privilege");
    if (it == val.end()) {
        return std::nullopt;
    }
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 15) {
        fault = BadParams("Privilege: an integer from 0 to 15 is required");
        return std::nullopt;
    }
    return it->get<int>();
}

// Counts entries at or above kAdminPrivilege in an array shaped like List(), where each val
// carries an integer Privilege.
int adminCount(const Json& list) {
    int n = 0;
    for (const auto& e : list) {
        n += e["val"]["Privilege"].get<int>() >= kAdminPrivilege ? 1 : 0;
    }
    return n;
}

}  // namespace

// Allows only letters, digits and _ - . @, so spaces and colons fail. A name with a colon could
// not log in through ParseBasicAuthorization, which splits at the first colon.
bool ValidUserName(std::string_view name) {
    if (name.empty() || name.size() > kMaxUserNameLength) {
        return false;
    }
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.' && c != '@') {
            return false;
        }
    }
    return true;
}

// The scheme matches in any letter case, and spaces after it are skipped. The decoded text splits
// at the first colon, so "admin:a:b" gives user admin with password "a:b". A short header, bad
// base64 or no colon gives nullopt.
std::optional<Credentials> ParseBasicAuthorization(std::string_view header) {
    constexpr std::string_view scheme = "basic ";
    if (header.size() < scheme.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) {
            return std::nullopt;
        }
    }
    header.remove_prefix(scheme.size());
    while (!header.empty() && header.front() == ' ') {
        header.remove_prefix(1);
    }
    auto decoded = utils::Base64Decode(header);
    if (!decoded) {
        return std::nullopt;
    }
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Replaces any existing entry for the name completely, with a new salt.
void UserTable::Put(const std::string& name, std::string_view password, int privilege) {
    User u;
    u.salt = newSalt();
    u.digest = digestOf(u.salt, password);
    u.privilege = privilege;
    users_[name] = std::move(u);
}

// Makes no last-administrator check; ApplyDel makes it before erasing.
bool UserTable::Remove(const std::string& name) {
    return users_.erase(name) != 0;
}

std::optional<int> UserTable::Authenticate(const std::string& name,
                                           std::string_view password) const {
    auto it = users_.find(name);
    // An unknown user still costs one digest, so timing does not tell
    // which user names exist.
    const std::string salt =
        it == users_.end() ? std::string(kSaltBytes * 2, '0') : it->second.salt;
    const std::string digest = digestOf(salt, password);
    // The size check makes sure CRYPTO_memcmp only compares equal lengths, for example when a
    // loaded digest has a different length.
    if (it == users_.end() || digest.size() != it->second.digest.size()) {
        return std::nullopt;
    }
    if (CRYPTO_memcmp(digest.data(), it->second.digest.data(), digest.size()) != 0) {
        return std::nullopt;
    }
    return it->second.privilege;
}

// Lists users in user-name order and exposes only the privilege, never the salt or digest.
Json UserTable::List() const {
    Json out = Json::array();
    for (const auto& [name, user] : users_) {
        out.push_back({{"key", name}, {"val", {{"Privilege", user.privilege}}}});
    }
    return out;
}

std::optional<Json> UserTable::Entry(const std::string& name) const {
    auto it = users_.find(name);
    if (it == users_.end()) {
        return std::nullopt;
    }
    return Json{{"Privilege", it->second.privilege}};
}

void UserTable::ChangePrivilege(const std::string& name, int privilege) {
    auto it = users_.find(name);
    if (it != users_.end()) {
        it->second.privilege = privilege;
    }
}

// Unlike List, includes salt and digest, so Load can restore passwords without knowing them.
Json UserTable::Save() const {
    Json out = Json::object();
    for (const auto& [name, user] : users_) {
        out[name] = {{"Salt", user.salt}, {"Digest", user.digest}, {"Privilege", user.privilege}};
    }
    return out;
}

// Builds into a local map first, so a single malformed entry leaves the current users unchanged.
bool UserTable::Load(const Json& saved) {
    if (!saved.is_object()) {
        return false;
    }
    std::map<std::string, User> loaded;
    for (const auto& [name, v] : saved.items()) {
        if (!v.is_object() || !v.value("Salt", Json()).is_string() ||
            !v.value("Digest", Json()).is_string() ||
            !v.value("Privilege", Json()).is_number_integer()) {
            return false;
        }
        loaded[name] = User{v["Salt"], v["Digest"], v["Privilege"]};
    }
    users_ = std::move(loaded);
    return true;
}

// Rules run in order: shape, name, unknown members, privilege, password, new user, last
// administrator, and the first failure gives the message. Example: with "root" as the only admin,
// ["root", {"Privilege": 5}] is refused, while ["bob", {"Password": "x"}] creates bob at privilege
// 1.
Outcome UserTable::ApplySet(const Json& params) {
    if (!params.is_array() || params.size() != 2 || !params[0].is_string() ||
        !params[1].is_object()) {
        return BadParams("expected [user name, {\"Password\", \"Privilege\"}]");
    }
    const std::string name = params[0];
    const Json& val = params[1];
    if (!ValidUserName(name)) {
        return BadParams("user name: 1 to 31 letters, digits or . _ - @ are required");
    }
    for (const auto& [member, _] : val.items()) {
        if (member != "Password" && member != "Privilege") {
            return BadParams("unknown member " + member);
        }
    }
    Fault fault;
    std::optional<int> privilege = privilegeMember(val, fault);
    if (!fault.message.empty()) {
        return fault;
    }
    auto pw = val.find("Password");
    if (pw != val.end() && (!pw->is_string() || pw->get<std::string>().empty() ||
                            pw->get<std::string>().size() > kMaxPasswordLength ||
                            !printable(pw->get<std::string>()))) {
        return BadParams("Password: 1 to 63 printable characters are required");
    }
    if (!Has(name) && pw == val.end()) {
        return BadParams("a new user needs a Password");
    }
    if (privilege && *privilege < kAdminPrivilege && Has(name) &&
        users_[name].privilege >= kAdminPrivilege && adminCount(List()) == 1) {
        return BadParams("the last administrator keeps privilege 15");
    }
    // Without Privilege, an existing user keeps theirs and a new user starts at 1.
    int newPrivilege = privilege.value_or(Has(name) ? users_[name].privilege : 1);
    // Setting a password rewrites salt and digest through Put; otherwise only the privilege
    // changes.
    if (pw != val.end()) {
        Put(name, pw->get<std::string>(), newPrivilege);
    } else {
        ChangePrivilege(name, newPrivilege);
    }
    return Json();
}

// Refuses unknown names and the last user at or above kAdminPrivilege. An admin can be deleted
// while another admin remains.
Outcome UserTable::ApplyDel(const Json& params) {
    if (!params.is_array() || params.size() != 1 || !params[0].is_string()) {
        return BadParams("expected [user name]");
    }
    const std::string name = params[0];
    auto it = users_.find(name);
    if (it == users_.end()) {
        return BadParams("no such user: " + name);
    }
    if (it->second.privilege >= kAdminPrivilege && adminCount(List()) == 1) {
        return BadParams("the last administrator cannot be deleted");
    }
    users_.erase(it);
    return Json();
}

}  // namespace fwsim
