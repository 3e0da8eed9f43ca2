#pragma once
// Accounts: registration, sign-in and session tokens. Passwords are kept as
// Argon2id hashes; a token is 32 random bytes handed out once and stored only
// as its SHA-256. Sign-in attempts are limited per e-mail and per client address.
#include <chrono>
#include <functional>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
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
    std::size_t per_email = 5;      // failed sign-ins per e-mail and client address before each next one waits
    std::size_t per_address = 20;   // failed sign-ins per client address within the window
    std::chrono::seconds window{15 * 60};
    std::chrono::milliseconds first_delay{1000};  // the wait after `per_email` failures; doubles with each further one
    std::chrono::milliseconds max_delay{15 * 60 * 1000};
    std::size_t registrations_per_address = 20;  // accounts created per client address within `registration_window`
    std::chrono::seconds registration_window{60 * 60};
    std::size_t max_keys = 10000;  // keys a limiter tracks at most; the stalest goes first
    /// The limiters' clock; empty: the steady clock. Tests pass one they move themselves.
    std::function<std::chrono::steady_clock::time_point()> clock{};
};

/// Counts recent attempts per key; an attempt is counted when it starts and forgiven when it succeeds.
/// Keys are kept only as short hashes, at most `max_keys` of them (the stalest is dropped first).
/// Without a delay a key is closed for the window once it has `max_attempts`; with one, each
/// further attempt waits `first_delay`, doubled for every attempt past the limit (up to `max_delay`),
/// counted from the end of the last one.
class AttemptLimiter {
public:
    using Clock = std::chrono::steady_clock;
    AttemptLimiter(std::size_t max_attempts, std::chrono::seconds window, std::size_t max_keys = 10000,
                   std::chrono::milliseconds first_delay = {}, std::chrono::milliseconds max_delay = {},
                   std::function<Clock::time_point()> clock = {});
    /// Counts an attempt for `key`; false (and nothing counted) when it must wait or the limit is reached.
    bool try_attempt(std::string_view key);
    /// Takes back the most recent attempt of `key`.
    void forgive(std::string_view key);
    /// Stamps the most recent attempt of `key` with the present: it has just ended.
    void ended(std::string_view key);
    /// Forgets every attempt of `key`.
    void clear(std::string_view key);
    /// Keys tracked now, and the bytes their stored form takes.
    std::size_t size() const;
    std::size_t stored_bytes() const;

private:
    struct Entry {
        std::deque<Clock::time_point> times;
    };
    void prune(Clock::time_point now);
    void make_room(Clock::time_point now);

    std::size_t m_max;
    std::chrono::seconds m_window;
    std::size_t m_max_keys;
    std::chrono::milliseconds m_first_delay, m_max_delay;
    std::function<Clock::time_point()> m_clock;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_attempts;  // by hash of the key
};

/// The key a client address is limited by: all of loopback is one client, and so is an IPv6 /64.
std::string client_address_key(std::string_view address);

struct Session {
    std::string token;
    UserRow user;
};

inline constexpr std::size_t max_email_bytes = 254;
inline constexpr std::size_t max_name_chars = 100;
inline constexpr std::size_t min_password_chars = 6;
inline constexpr std::size_t max_password_bytes = 1024;
/// A session token lives this long after its last use.
inline constexpr std::chrono::seconds session_lifetime{90 * 24 * 60 * 60};

/// Trims white space and folds case (beyond ASCII too); fails unless it looks like an address:
/// one "@", no control characters or spaces, a domain of dotted non-empty labels.
Result<std::string> normalize_email(const std::string& raw);

class Accounts {
public:
    Accounts(Database& db, AttemptLimits limits);

    Result<Session> register_user(const std::string& email, const std::string& name, const std::string& password,
                                  const std::string& client_address);
    Result<Session> login(const std::string& email, const std::string& password, const std::string& client_address);
    /// The token's user, its lifetime renewed; nullopt for an unknown, expired or malformed token.
    Result<std::optional<UserRow>> user_for_token(const std::string& token);
    /// Revokes the token; false when it was not a live token.
    Result<bool> logout(const std::string& token);

private:
    Result<std::string> hash_password(const std::string& password);
    bool verify_password(const std::string& hash, const std::string& password);
    Result<Session> open_session(const UserRow& user);

    Database& m_db;
    AttemptLimiter m_email_attempts;    // per e-mail and client address
    AttemptLimiter m_address_attempts;  // per client address
    AttemptLimiter m_registrations;     // per client address
    // Each Argon2id run takes 64 MiB; at most one per core at a time.
    std::counting_semaphore<256> m_hash_slots;
    std::once_flag m_decoy_once;
    std::string m_decoy_hash;  // verified against for unknown e-mails, so timing tells nothing
};

}  // namespace sorvel::server
