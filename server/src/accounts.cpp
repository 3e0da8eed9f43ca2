#include "accounts.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "util/utf8.h"

namespace sorvel::server {

namespace {

constexpr std::size_t token_bytes = 32;

std::ptrdiff_t hash_concurrency() {
    return std::clamp<std::ptrdiff_t>(std::thread::hardware_concurrency(), 1, 256);
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string token_hash(const std::string& token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

bool looks_like_token(const std::string& token) {
    if (token.size() != sodium_base64_ENCODED_LEN(token_bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1)
        return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

AttemptLimiter::AttemptLimiter(std::size_t max_attempts, std::chrono::seconds window)
    : m_max(max_attempts), m_window(window) {}

void AttemptLimiter::prune(Clock::time_point now) {
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= m_window) times.pop_front();
        it = times.empty() ? m_attempts.erase(it) : std::next(it);
    }
}

bool AttemptLimiter::try_attempt(const std::string& key) {
    auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    if (m_attempts.size() > 10000) prune(now);
    auto& times = m_attempts[key];
    while (!times.empty() && now - times.front() >= m_window) times.pop_front();
    if (times.size() >= m_max) return false;
    times.push_back(now);
    return true;
}

void AttemptLimiter::forgive(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_attempts.find(key);
    if (it == m_attempts.end()) return;
    if (!it->second.empty()) it->second.pop_back();
    if (it->second.empty()) m_attempts.erase(it);
}

void AttemptLimiter::clear(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_attempts.erase(key);
}

Result<std::string> normalize_email(const std::string& raw) {
    std::string email = utf8::trim(raw);
    for (char& c : email)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (email.empty()) return err("email required");
    if (email.size() > max_email_bytes) return err("email is too long");
    auto at = email.rfind('@');
    bool bad_char = std::any_of(email.begin(), email.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
    if (at == std::string::npos || at == 0 || at + 1 == email.size() || bad_char || !utf8::is_valid(email))
        return err("invalid email address");
    return email;
}

Accounts::Accounts(Database& db, AttemptLimits limits)
    : m_db(db),
      m_email_attempts(limits.per_email, limits.window),
      m_address_attempts(limits.per_address, limits.window),
      m_hash_slots(hash_concurrency()) {
    if (sodium_init() < 0) std::abort();  // no safe randomness: nothing here may run
}

Result<std::string> Accounts::hash_password(const std::string& password) {
    char hash[crypto_pwhash_STRBYTES];
    m_hash_slots.acquire();
    int rc = crypto_pwhash_str_alg(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                   crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13);
    m_hash_slots.release();
    if (rc != 0) return err(messages::internal);
    return std::string(hash);
}

bool Accounts::verify_password(const std::string& hash, const std::string& password) {
    m_hash_slots.acquire();
    bool ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    m_hash_slots.release();
    return ok;
}

Result<Session> Accounts::open_session(const UserRow& user) {
    unsigned char raw[token_bytes];
    randombytes_buf(raw, sizeof raw);
    char encoded[sodium_base64_ENCODED_LEN(token_bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(raw, sizeof raw);
    Session session{encoded, user};
    if (!m_db.insert_session(token_hash(session.token), user.id, unix_now())) return err(messages::internal);
    return session;
}

Result<Session> Accounts::register_user(const std::string& raw_email, const std::string& raw_name,
                                        const std::string& password) {
    auto email = normalize_email(raw_email);
    if (!email) return err(email.error());
    std::string name = utf8::trim(raw_name);
    if (name.empty()) return err("name required");
    if (utf8::length(name) > max_name_chars)
        return err("name is too long (at most " + std::to_string(max_name_chars) + " characters)");
    if (utf8::length(password) < min_password_chars)
        return err("password must be at least " + std::to_string(min_password_chars) + " characters");
    if (password.size() > max_password_bytes)
        return err("password is too long (at most " + std::to_string(max_password_bytes) + " bytes)");

    auto existing = m_db.find_user_by_email(*email);
    if (!existing) return err(messages::internal);
    if (*existing) return err(messages::email_taken);
    auto hash = hash_password(password);
    if (!hash) return err(hash.error());
    auto user = m_db.insert_user(*email, name, *hash, unix_now());
    if (!user) return err(messages::internal);
    if (!*user) return err(messages::email_taken);  // registered meanwhile by a parallel request
    return open_session(**user);
}

Result<Session> Accounts::login(const std::string& raw_email, const std::string& password,
                                const std::string& client_address) {
    std::string email_key = utf8::trim(raw_email);
    if (auto normalized = normalize_email(raw_email)) email_key = *normalized;
    std::string address_key = client_address;

    if (!m_address_attempts.try_attempt(address_key)) return err(messages::too_many_attempts);
    if (!m_email_attempts.try_attempt(email_key)) {
        m_address_attempts.forgive(address_key);
        return err(messages::too_many_attempts);
    }

    auto email = normalize_email(raw_email);
    std::optional<UserRow> user;
    if (email && password.size() <= max_password_bytes) {
        auto found = m_db.find_user_by_email(*email);
        if (!found) {
            m_email_attempts.forgive(email_key);
            m_address_attempts.forgive(address_key);
            return err(messages::internal);
        }
        user = *found;
    }
    bool ok = false;
    if (user) {
        ok = verify_password(user->password_hash, password);
    } else {
        std::call_once(m_decoy_once, [this] {
            unsigned char random[16];
            randombytes_buf(random, sizeof random);
            auto decoy = hash_password(std::string(reinterpret_cast<const char*>(random), sizeof random));
            m_decoy_hash = decoy ? *decoy : std::string();
        });
        if (!m_decoy_hash.empty()) verify_password(m_decoy_hash, password);
    }
    if (!ok) return err(messages::bad_credentials);

    // A successful sign-in clears the e-mail's failures and does not count against the address.
    m_email_attempts.clear(email_key);
    m_address_attempts.forgive(address_key);
    return open_session(*user);
}

Result<std::optional<UserRow>> Accounts::user_for_token(const std::string& token) {
    if (!looks_like_token(token)) return std::optional<UserRow>();
    auto user = m_db.find_user_by_session(token_hash(token));
    if (!user) return err(messages::internal);
    return *user;
}

}  // namespace sorvel::server
