#pragma once
// Accounts: registration, sign-in and session tokens. Passwords are kept as
// Argon2id hashes; a token is 32 random bytes handed out once and stored only
// as its SHA-256. Sign-in attempts are limited per e-mail and per client address.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <unordered_map>

#include "db.h"
#include "util/result.h"

namespace sorvel::server {

namespace messages {
inline constexpr const char* bad_credentials = "invalid email or password";
inline constexpr const char* email_taken = "email already taken";
inline constexpr const char* too_many_attempts = "too many attempts, try again later";
inline constexpr const char* internal = "internal server error";
}  // namespace messages

struct AttemptLimits {
    std::size_t per_email = 5;      // failed sign-ins per e-mail within the window
    std::size_t per_address = 20;   // failed sign-ins per client address within the window
    std::chrono::seconds window{15 * 60};
};

/// Counts recent attempts per key; an attempt is counted when it starts and forgiven when it succeeds.
class AttemptLimiter {
public:
    AttemptLimiter(std::size_t max_attempts, std::chrono::seconds window);
    /// Counts an attempt for `key`; false (and nothing counted) when the limit is already reached.
    bool try_attempt(const std::string& key);
    /// Takes back the most recent attempt of `key`.
    void forgive(const std::string& key);
    /// Forgets every attempt of `key`.
    void clear(const std::string& key);

private:
    using Clock = std::chrono::steady_clock;
    void prune(Clock::time_point now);

    std::size_t m_max;
    std::chrono::seconds m_window;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<Clock::time_point>> m_attempts;
};

struct Session {
    std::string token;
    UserRow user;
};

inline constexpr std::size_t max_email_bytes = 254;
inline constexpr std::size_t max_name_chars = 100;
inline constexpr std::size_t min_password_chars = 6;
inline constexpr std::size_t max_password_bytes = 1024;

/// Trims white space and lower-cases ASCII letters; fails unless it looks like an address.
Result<std::string> normalize_email(const std::string& raw);

class Accounts {
public:
    Accounts(Database& db, AttemptLimits limits);

    Result<Session> register_user(const std::string& email, const std::string& name, const std::string& password);
    Result<Session> login(const std::string& email, const std::string& password, const std::string& client_address);
    /// The token's user; nullopt for an unknown or malformed token.
    Result<std::optional<UserRow>> user_for_token(const std::string& token);

private:
    Result<std::string> hash_password(const std::string& password);
    bool verify_password(const std::string& hash, const std::string& password);
    Result<Session> open_session(const UserRow& user);

    Database& m_db;
    AttemptLimiter m_email_attempts;
    AttemptLimiter m_address_attempts;
    // Each Argon2id run takes 64 MiB; at most one per core at a time.
    std::counting_semaphore<256> m_hash_slots;
    std::once_flag m_decoy_once;
    std::string m_decoy_hash;  // verified against for unknown e-mails, so timing tells nothing
};

}  // namespace sorvel::server
