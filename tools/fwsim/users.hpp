// The firmware's user table. Passwords are kept only as salted SHA-256
// digests, so neither the table's answers nor a saved state file ever hold
// one in the clear.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"

namespace fwsim {

inline constexpr int kAdminPrivilege = 15;
inline constexpr size_t kMaxUserNameLength = 31;
inline constexpr size_t kMaxPasswordLength = 63;

struct Credentials {
    std::string user;
    std::string password;
};

// The user and password of an "Authorization: Basic ..." header value.
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

class UserTable {
  public:
    // Adds the user or replaces its password and privilege.
    void Put(const std::string& name, std::string_view password, int privilege);
    bool Remove(const std::string& name);
    bool Has(const std::string& name) const { return users_.count(name) != 0; }

    // The privilege of the user when the password matches.
    std::optional<int> Authenticate(const std::string& name, std::string_view password) const;

    // [{"key": name, "val": {"Privilege": n}}, ...] in name order.
    Json List() const;
    std::optional<Json> Entry(const std::string& name) const;
    void ChangePrivilege(const std::string& name, int privilege);

    // Digests and salts, for the state file.
    Json Save() const;
    bool Load(const Json& saved);

    // "users.config.global.set" with [name, {"Password", "Privilege"}].
    Outcome ApplySet(const Json& params);
    // "users.config.global.del" with [name].
    Outcome ApplyDel(const Json& params);

  private:
    struct User {
        std::string salt;    // hex
        std::string digest;  // hex SHA-256 of salt bytes followed by the password
        int privilege = 0;
    };
    std::map<std::string, User> users_;
};

bool ValidUserName(std::string_view name);

}  // namespace fwsim
