#pragma once
// A value or an error text. Failures in Sorvel are values, never exceptions
// crossing module boundaries.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvel {

struct Error {
    std::string text;
};

/// Makes an error value: `return err("store lock poisoned");`.
inline Error err(std::string text) { return Error{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_data(std::in_place_index<1>, std::move(error)) {}
    /// From a result of another value type that converts to T.
    template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>>>
    Result(Result<U>&& other)
        : m_data(other.ok() ? std::variant<T, Error>(std::in_place_index<0>, T(std::move(other).value()))
                            : std::variant<T, Error>(std::in_place_index<1>, Error{other.error()})) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    const std::string& error() const { return std::get<1>(m_data).text; }

private:
    std::variant<T, Error> m_data;
};

/// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace sorvel
