/*
 * Turns the body of a GraphQL request into a reply in stages: the JSON body is checked, the query
 * text is parsed into operations, one operation is chosen, validated against a built-in schema and
 * given its variables, and then its top-level fields are run in order against the accounts. A
 * failure in any stage before the run gives a 400 reply with errors and no data, and no account
 * call has been made by then. A failure while a field runs is recorded beside the data in a 200
 * reply. The parser pulls tokens on demand and keeps the first error it meets. The executor leans
 * on validation: it looks up arguments and fields without checking again that the schema knows
 * them.
 */
#include "graphql.h"

#include <algorithm>
#include <cctype>

#include "json_body.h"
#include "util/utf8.h"

namespace sorvel::server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace gql {

namespace {

// Bounds the recursion of both selection_set and literal, so the input text cannot drive the call
// stack arbitrarily deep.
constexpr std::size_t max_depth = 8;
// Counted over the whole document, nested and aliased fields included, not per operation: the
// 201st field is refused.
constexpr std::size_t max_fields = 200;

enum class Tok { end, name, punct, spread, string, number };

struct Token {
    Tok kind = Tok::end;
    std::string text;  // name, punctuator, decoded string or number text
};

// Recursive descent with one token of lookahead. Each grammar method starts with m_tok on its
// first token and, on success, leaves m_tok on the token just after its construct. On failure it
// returns false or nullopt with the message in m_error, and the callers only pass the failure up.
// An instance serves one document, since its position and counters are not reset.
class Parser {
public:
    explicit Parser(std::string_view s) : m_s(s) {}

    Result<std::vector<Operation>> document() {
        std::vector<Operation> operations;
        // Loads the first token, which the grammar methods expect to find in m_tok.
        if (!advance()) return fail();
        if (m_tok.kind == Tok::end) return err("Syntax Error: Unexpected <EOF>.");
        while (m_tok.kind != Tok::end) {
            auto op = operation();
            if (!op) return fail();
            operations.push_back(std::move(*op));
        }
        return operations;
    }

private:
    // Turns the stored message into the Result that leaves the parser; the methods below it work
    // with plain bool and optional.
    Result<std::vector<Operation>> fail() { return err(m_error.empty() ? "Syntax Error" : m_error); }

    // Returns false so that callers can write "return error(...)". The first message wins, so a
    // later, more general one cannot hide the cause.
    bool error(const std::string& message) {
        if (m_error.empty()) m_error = message;
        return false;
    }
    // The same as error() for methods that return an optional.
    std::nullopt_t stop(const std::string& message) {
        error(message);
        return std::nullopt;
    }
    std::nullopt_t stop_unexpected() {
        unexpected();
        return std::nullopt;
    }
    // Reports the current token as out of place. End and string tokens get their own wording, as
    // the first has no text and the second holds decoded content.
    bool unexpected() {
        if (m_tok.kind == Tok::end) return error("Syntax Error: Unexpected <EOF>.");
        if (m_tok.kind == Tok::string) return error("Syntax Error: Unexpected string.");
        return error("Syntax Error: Unexpected \"" + m_tok.text + "\".");
    }

    // ---- lexer ----
    bool advance() {
        // Skips what GraphQL ignores between tokens. Commas count as blanks, so "{a,b}" and "{a
        // b}" give the same tokens and the grammar below never has to handle a comma. A byte order
        // mark is skipped between any two tokens, not just at the start.
        while (m_at < m_s.size()) {
            char c = m_s[m_at];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') { ++m_at; continue; }
            if (c == '#') {
                while (m_at < m_s.size() && m_s[m_at] != '\n' && m_s[m_at] != '\r') ++m_at;
                continue;
            }
            if (m_s.substr(m_at, 3) == "\xEF\xBB\xBF") { m_at += 3; continue; }
            break;
        }
        // The end token is counted too, and the check runs before the token is read.
        if (++m_tokens > 10000) return error("Syntax Error: document has too many tokens.");
        // The reset leaves the kind at Tok::end, so running out of input needs no more than
        // returning true. Reaching the end is not an error here; the grammar decides whether it
        // was expected.
        m_tok = Token{};
        if (m_at >= m_s.size()) return true;
        char c = m_s[m_at];
        if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            // The cast to unsigned char matters: isalnum is undefined for negative values, which
            // bytes above 0x7F can be where char is signed.
            std::size_t start = m_at;
            while (m_at < m_s.size() && (m_s[m_at] == '_' || std::isalnum(static_cast<unsigned char>(m_s[m_at])))) ++m_at;
            m_tok = {Tok::name, std::string(m_s.substr(start, m_at - start))};
            return true;
        }
        if (m_s.substr(m_at, 3) == "...") {
            m_at += 3;
            m_tok = {Tok::spread, "..."};
            return true;
        }
        // The view is built from the literal without its terminating zero, so a NUL byte in the
        // input does not match and ends in the error below.
        if (std::string_view("!$&()=:@[]{}|").find(c) != std::string_view::npos) {
            ++m_at;
            m_tok = {Tok::punct, std::string(1, c)};
            return true;
        }
        if (c == '"') return lex_string();
        if (c == '-' || (c >= '0' && c <= '9')) return lex_number();
        return error("Syntax Error: Unexpected character.");
    }

    bool lex_string() {
        // Tested before the opening quote is consumed, because "" followed by a third quote would
        // otherwise read as an empty string and the start of another.
        if (m_s.substr(m_at, 3) == "\"\"\"") return error("Syntax Error: block strings are not supported.");
        ++m_at;
        std::string out;
        while (true) {
            if (m_at >= m_s.size() || m_s[m_at] == '\n' || m_s[m_at] == '\r')
                return error("Syntax Error: Unterminated string.");
            char c = m_s[m_at++];
            if (c == '"') break;
            // Bytes other than quotes, backslashes and line ends are copied unchanged; no UTF-8
            // check happens here.
            if (c != '\\') { out += c; continue; }
            if (m_at >= m_s.size()) return error("Syntax Error: Unterminated string.");
            char e = m_s[m_at++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return error("Syntax Error: Invalid Unicode escape sequence.");
                    char32_t cp = *unit;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::optional<char32_t> low;
                        if (m_s.substr(m_at, 2) == "\\u") { m_at += 2; low = hex4(); }
                        if (!low || *low < 0xDC00 || *low > 0xDFFF)
                            return error("Syntax Error: Invalid Unicode escape sequence.");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        // A low surrogate on its own is no character and has no valid UTF-8 form.
                        return error("Syntax Error: Invalid Unicode escape sequence.");
                    }
                    utf8::append(out, cp);
                    break;
                }
                default: return error("Syntax Error: Invalid character escape sequence.");
            }
        }
        m_tok = {Tok::string, std::move(out)};
        return true;
    }

    // Reads exactly four hex digits at m_at, most significant first: "00e9" gives 0xE9. nullopt
    // when fewer than four bytes remain or one is not a hex digit. The subtraction cannot wrap,
    // because m_at never passes the end of the text.
    std::optional<char32_t> hex4() {
        if (m_s.size() - m_at < 4) return std::nullopt;
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_s[m_at++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    // Checks the shape only: optional minus, digits, optional fraction, optional exponent. "-",
    // "1." and "1e" fail because each part needs at least one digit. The token keeps the source
    // text, and literal() converts it.
    bool lex_number() {
        std::size_t start = m_at;
        auto digits = [&] {
            std::size_t from = m_at;
            while (m_at < m_s.size() && m_s[m_at] >= '0' && m_s[m_at] <= '9') ++m_at;
            return m_at - from;
        };
        if (m_s[m_at] == '-') ++m_at;
        if (digits() == 0) return error("Syntax Error: Invalid number.");
        if (m_at < m_s.size() && m_s[m_at] == '.') { ++m_at; if (digits() == 0) return error("Syntax Error: Invalid number."); }
        if (m_at < m_s.size() && (m_s[m_at] == 'e' || m_s[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_s.size() && (m_s[m_at] == '+' || m_s[m_at] == '-')) ++m_at;
            if (digits() == 0) return error("Syntax Error: Invalid number.");
        }
        m_tok = {Tok::number, std::string(m_s.substr(start, m_at - start))};
        return true;
    }

    bool is_punct(char c) const { return m_tok.kind == Tok::punct && m_tok.text[0] == c; }
    // Consumes the punctuator c, or reports the current token when it is something else.
    bool expect(char c) {
        if (!is_punct(c)) return unexpected();
        return advance();
    }
    bool name(std::string& out) {
        if (m_tok.kind != Tok::name) return unexpected();
        // Copied before advance(), which overwrites m_tok.
        out = m_tok.text;
        return advance();
    }

    // ---- grammar ----
    std::optional<Operation> operation() {
        Operation op;
        // A document may also start straight with "{"; that shorthand skips this block and stays
        // an unnamed query without variables.
        if (m_tok.kind == Tok::name) {
            if (m_tok.text == "fragment") return stop("fragments are not supported");
            if (m_tok.text == "query") op.kind = OperationKind::query;
            else if (m_tok.text == "mutation") op.kind = OperationKind::mutation;
            else if (m_tok.text == "subscription") op.kind = OperationKind::subscription;
            else return stop_unexpected();
            if (!advance()) return std::nullopt;
            // The name is optional, so another kind of token here is left for the checks that
            // follow.
            if (m_tok.kind == Tok::name && !name(op.name)) return std::nullopt;
            if (is_punct('(') && !variable_definitions(op.variables)) return std::nullopt;
            if (is_punct('@')) return stop("directives are not supported");
        }
        if (!selection_set(op.selection, 1)) return std::nullopt;
        return op;
    }

    bool variable_definitions(std::vector<VariableDefinition>& out) {
        if (!expect('(')) return false;
        while (!is_punct(')')) {
            VariableDefinition def;
            if (!expect('$') || !name(def.name) || !expect(':')) return false;
            if (is_punct('[')) {
                def.list = true;
                if (!advance() || !name(def.type_name)) return false;
                // The inner "!" is consumed but not recorded: [String!] and [String] yield the
                // same definition. Only the outer one sets non_null.
                if (is_punct('!') && !advance()) return false;
                if (!expect(']')) return false;
            } else if (!name(def.type_name)) {
                return false;
            }
            if (is_punct('!')) { def.non_null = true; if (!advance()) return false; }
            if (is_punct('=')) {
                if (!advance()) return false;
                auto value = literal(0);
                if (!value) return false;
                // Stored as parsed; coerce_variables compares it with the declared type, and only
                // when the request gives no value.
                def.default_value = std::move(*value);
            }
            if (is_punct('@')) return error("directives are not supported");
            out.push_back(std::move(def));
        }
        return advance();
    }

    // The outermost set has depth 1, so eight nested levels pass and a ninth is refused.
    bool selection_set(std::vector<Field>& out, std::size_t depth) {
        if (depth > max_depth) return error("query is nested too deeply");
        if (!expect('{')) return false;
        // GraphQL does not allow an empty selection, so "{}" is an error. If the text ends inside
        // the braces, the loop stops too, since name() fails on the end token.
        if (is_punct('}')) return unexpected();
        while (!is_punct('}')) {
            if (m_tok.kind == Tok::spread) return error("fragments are not supported");
            if (++m_fields > max_fields) return error("query selects too many fields");
            Field field;
            if (!name(field.name)) return false;
            // The first name serves as both key and field until a colon shows that it was an
            // alias: "a: me" ends with alias "a" and name "me".
            field.alias = field.name;
            if (is_punct(':')) {
                if (!advance() || !name(field.name)) return false;
            }
            if (is_punct('(') && !arguments(field.arguments)) return false;
            if (is_punct('@')) return error("directives are not supported");
            if (is_punct('{')) {
                field.has_selection = true;
                if (!selection_set(field.selection, depth + 1)) return false;
            }
            out.push_back(std::move(field));
        }
        return advance();
    }

    bool arguments(std::vector<Argument>& out) {
        if (!expect('(')) return false;
        // Empty parentheses are a syntax error; a field without arguments has to leave them out.
        if (is_punct(')')) return unexpected();
        while (!is_punct(')')) {
            Argument arg;
            if (!name(arg.name) || !expect(':')) return false;
            if (is_punct('$')) {
                std::string var;
                if (!advance() || !name(var)) return false;
                // Kept without the "$", the same form in which variable_definitions stores names,
                // so the two can be compared directly.
                arg.variable = var;
            } else {
                auto value = literal(0);
                if (!value) return false;
                arg.literal = std::move(*value);
            }
            out.push_back(std::move(arg));
        }
        return advance();
    }

    // A constant value; variables inside lists and objects are not supported.
    std::optional<json> literal(std::size_t depth) {
        // Starts at 0 for the value itself and grows by one for each list or object around it, so
        // a scalar inside eight lists passes and one inside nine does not.
        if (depth > max_depth) return stop("value is nested too deeply");
        if (m_tok.kind == Tok::string) {
            json v = m_tok.text;
            if (!advance()) return std::nullopt;
            return v;
        }
        if (m_tok.kind == Tok::number) {
            // Parsed without exceptions, so a bad number comes back as a discarded value. This
            // catches what lex_number lets through, such as the leading zeros in "007".
            json v = json::parse(m_tok.text, nullptr, false);
            if (v.is_discarded()) return stop("Syntax Error: Invalid number.");
            if (!advance()) return std::nullopt;
            return v;
        }
        if (m_tok.kind == Tok::name) {
            json v = m_tok.text == "true" ? json(true) : m_tok.text == "false" ? json(false)
                   : m_tok.text == "null" ? json(nullptr) : json(m_tok.text);  // an enum value stays its name
            if (!advance()) return std::nullopt;
            return v;
        }
        if (is_punct('[')) {
            json list = json::array();
            if (!advance()) return std::nullopt;
            while (!is_punct(']')) {
                auto item = literal(depth + 1);
                if (!item) return std::nullopt;
                list.push_back(std::move(*item));
            }
            if (!advance()) return std::nullopt;
            return list;
        }
        if (is_punct('{')) {
            json object = json::object();
            if (!advance()) return std::nullopt;
            while (!is_punct('}')) {
                std::string key;
                if (!name(key) || !expect(':')) return std::nullopt;
                auto item = literal(depth + 1);
                if (!item) return std::nullopt;
                object[key] = std::move(*item);
            }
            if (!advance()) return std::nullopt;
            return object;
        }
        if (is_punct('$')) return stop("variables inside lists and objects are not supported");
        return stop_unexpected();
    }

    // A view, not a copy: the text must outlive the parser. The resulting operations own their
    // strings and do not refer to it.
    std::string_view m_s;
    std::size_t m_at = 0;
    std::size_t m_tokens = 0;
    std::size_t m_fields = 0;
    Token m_tok;
    std::string m_error;
};

}  // namespace

// The size is tested before any parsing, in bytes and not characters: 16384 pass, 16385 do not.
Result<std::vector<Operation>> parse_document(std::string_view text) {
    if (text.size() > max_document_bytes)
        return err("query is longer than " + std::to_string(max_document_bytes) + " bytes");
    return Parser(text).document();
}

}  // namespace gql

namespace {

// ---- schema ----

struct ArgumentSpec {
    const char* name;
    const char* type;  // always a non-null String here
};

struct FieldSpec {
    const char* name;
    const char* type;         // printed type, e.g. "User" or "String!"
    // Must name an entry of schema(), as validate dereferences the result of find_type without a
    // null check.
    const char* object_type;  // the object type for fields with a selection, else nullptr
    std::vector<ArgumentSpec> arguments;
};

struct TypeSpec {
    const char* name;
    std::vector<FieldSpec> fields;
};

// Built once on first use and never changed, so pointers from find_type and find_field stay valid.
// Validation reads this table, but the values come from the name comparisons in execute_graphql,
// session_object and user_object. A field added only here would pass validation and then be absent
// from the reply.
const std::vector<TypeSpec>& schema() {
    static const std::vector<TypeSpec> types = {
        {"Query", {{"me", "User", "User", {}}}},
        {"Mutation",
         {{"login", "AuthPayload", "AuthPayload", {{"email", "String!"}, {"password", "String!"}}},
          {"register", "AuthPayload", "AuthPayload", {{"email", "String!"}, {"name", "String!"}, {"password", "String!"}}},
          {"logout", "Boolean!", nullptr, {}}}},
        {"AuthPayload", {{"token", "String!", nullptr, {}}, {"user", "User!", "User", {}}}},
        {"User", {{"id", "ID!", nullptr, {}}, {"email", "String!", nullptr, {}}, {"name", "String!", nullptr, {}}}},
    };
    return types;
}

const TypeSpec* find_type(std::string_view name) {
    for (const auto& t : schema())
        if (name == t.name) return &t;
    return nullptr;
}

const FieldSpec* find_field(const TypeSpec& type, std::string_view name) {
    for (const auto& f : type.fields)
        if (name == f.name) return &f;
    return nullptr;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Checks fields, selections and arguments against the schema and the declared variables.
Status validate(const std::vector<gql::Field>& selection, const TypeSpec& type,
                const std::vector<gql::VariableDefinition>& variables) {
    // Works on one selection level and recurses for object fields. The first problem ends the
    // whole check.
    for (const auto& field : selection) {
        // Allowed on every type without being in the table, so it is handled before the lookup.
        if (field.name == "__typename") {
            if (field.has_selection)
                return err("Field \"__typename\" must not have a selection since type \"String!\" has no subfields.");
            if (!field.arguments.empty())
                return err("Unknown argument " + in_quotes(field.arguments[0].name) + " on field \"__typename\".");
            continue;
        }
        const FieldSpec* spec = find_field(type, field.name);
        if (!spec) return err("Cannot query field " + in_quotes(field.name) + " on type " + in_quotes(type.name) + ".");
        if (spec->object_type && !field.has_selection)
            return err("Field " + in_quotes(field.name) + " of type " + in_quotes(spec->type) +
                       " must have a selection of subfields.");
        if (!spec->object_type && field.has_selection)
            return err("Field " + in_quotes(field.name) + " must not have a selection since type " + in_quotes(spec->type) +
                       " has no subfields.");
        for (const auto& arg : field.arguments) {
            bool known = false;
            for (const auto& a : spec->arguments) known |= arg.name == a.name;
            if (!known)
                return err("Unknown argument " + in_quotes(arg.name) + " on field " +
                           in_quotes(std::string(type.name) + "." + field.name) + ".");
            if (arg.variable) {
                bool declared = false;
                for (const auto& v : variables) {
                    if (v.name != *arg.variable) continue;
                    declared = true;
                    // Nullability is not compared: a variable declared as plain String is accepted
                    // for a String! argument. If it turns out null, argument() returns nullopt and
                    // the field fails at run time. ID is accepted because coerce_variables turns
                    // ID values into strings.
                    if (v.list || (v.type_name != "String" && v.type_name != "ID"))
                        return err("Variable \"$" + v.name + "\" of type " + in_quotes(v.type_name) +
                                   " used in position expecting type \"String!\".");
                }
                if (!declared) return err("Variable \"$" + *arg.variable + "\" is not defined.");
            } else if (!arg.literal.is_string()) {
                return err("String cannot represent a non string value in argument " + in_quotes(arg.name) + ".");
            }
        }
        // The loop above finds arguments the schema does not know; this one finds those it
        // requires and the query left out.
        for (const auto& a : spec->arguments) {
            bool given = false;
            for (const auto& arg : field.arguments) given |= arg.name == a.name;
            if (!given)
                return err("Field " + in_quotes(field.name) + " argument " + in_quotes(a.name) + " of type " + in_quotes(a.type) +
                           " is required, but it was not provided.");
        }
        if (spec->object_type) {
            if (auto status = validate(field.selection, *find_type(spec->object_type), variables); !status) return status;
        }
    }
    return ok_status();
}

// Applies the request's variables to the declared ones.
Result<json> coerce_variables(const std::vector<gql::VariableDefinition>& defs, const json& given) {
    // Walks the declared variables, so extra entries in the request are ignored. Each declared one
    // ends up in the result, as null if it has neither a value nor a default.
    json values = json::object();
    for (const auto& def : defs) {
        if (def.type_name != "String" && def.type_name != "ID" && def.type_name != "Int" && def.type_name != "Boolean")
            return err("Unknown type " + in_quotes(def.type_name) + ".");
        json value;
        // Looked up first because operator[] on a const json must not be used with a missing key.
        // An explicit null counts as present, so it does not fall back to the default.
        bool present = given.contains(def.name);
        if (present) value = given[def.name];
        else if (def.default_value) value = *def.default_value;
        std::string printed = def.list ? "[" + def.type_name + "]" : def.type_name;
        if (def.non_null) printed += "!";
        if (value.is_null()) {
            if (def.non_null)
                return err("Variable \"$" + def.name + "\" of required type " + in_quotes(printed) + " was not provided.");
            values[def.name] = nullptr;
            continue;
        }
        bool fits = def.list ? value.is_array() :
                    def.type_name == "String" ? value.is_string() :
                    def.type_name == "ID" ? (value.is_string() || value.is_number_integer()) :
                    def.type_name == "Int" ? value.is_number_integer() : value.is_boolean();
        if (!fits)
            return err("Variable \"$" + def.name + "\" got invalid value; expected type " + in_quotes(printed) + ".");
        // An ID may be sent as a number, but argument() accepts only strings: 7 becomes "7".
        if (def.type_name == "ID" && value.is_number_integer()) value = value.dump();
        values[def.name] = value;
    }
    return values;
}

struct FieldError {
    std::string message;
    std::string path;
};

// The value of a String! argument, or nullopt when it came out null.
std::optional<std::string> argument(const gql::Field& field, const char* name, const json& variables) {
    // Since validate has run, a literal is a string here and the argument exists, so nullopt in
    // practice means a variable without a value.
    for (const auto& arg : field.arguments) {
        if (arg.name != name) continue;
        if (!arg.variable) return arg.literal.is_string() ? std::optional(arg.literal.get<std::string>()) : std::nullopt;
        auto v = variables.find(*arg.variable);
        if (v != variables.end() && v->is_string()) return v->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

// Writes only the selected fields, in query order and under their aliases, which is why
// ordered_json is used. The id goes out as a string, as GraphQL serialises the ID type.
ordered_json user_object(const std::vector<gql::Field>& selection, const UserRow& user) {
    ordered_json out = ordered_json::object();
    for (const auto& f : selection) {
        if (f.name == "__typename") out[f.alias] = "User";
        else if (f.name == "id") out[f.alias] = std::to_string(user.id);
        else if (f.name == "email") out[f.alias] = user.email;
        else if (f.name == "name") out[f.alias] = user.name;
    }
    return out;
}

ordered_json session_object(const std::vector<gql::Field>& selection, const Session& session) {
    ordered_json out = ordered_json::object();
    for (const auto& f : selection) {
        if (f.name == "__typename") out[f.alias] = "AuthPayload";
        else if (f.name == "token") out[f.alias] = session.token;
        else if (f.name == "user") out[f.alias] = user_object(f.selection, session.user);
    }
    return out;
}

// Compact output. With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default
// handler would throw instead.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// The reply for a request that never reached execution, which is why it has no "data" key.
GraphqlReply request_error(int status, const std::string& message) {
    ordered_json body;
    body["errors"] = ordered_json::array({ordered_json{{"message", message}}});
    return {status, dump(body)};
}

}  // namespace

std::string bearer_token(std::string_view header) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    constexpr std::string_view scheme = "bearer";
    // The size test comes first so that the index is valid. As trailing blanks are already gone, a
    // header longer than the scheme with a blank after it must still hold a token: " Bearer  abc "
    // gives "abc", while "Bearer " gives an empty string.
    if (header.size() <= scheme.size() || (header[scheme.size()] != ' ' && header[scheme.size()] != '\t')) return {};
    // The scheme is compared without regard to case, as HTTP authentication schemes are.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
    header.remove_prefix(scheme.size());
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    return std::string(header);
}

GraphqlReply execute_graphql(std::string_view body, const GraphqlRequestContext& context, Accounts& accounts) {
    auto parsed = parse_json_body(body);
    if (!parsed) return request_error(400, parsed.error());
    json& request = *parsed;
    if (!request.is_object()) return request_error(400, "request body must be a JSON object");
    auto query = request.find("query");
    if (query == request.end() || !query->is_string()) return request_error(400, "\"query\" must be a string");
    json variables = json::object();
    // A missing or null "variables" means none; any other non-object is refused, so
    // coerce_variables can rely on an object.
    if (auto v = request.find("variables"); v != request.end() && !v->is_null()) {
        if (!v->is_object()) return request_error(400, "\"variables\" must be an object");
        variables = *v;
    }
    std::string operation_name;
    if (auto n = request.find("operationName"); n != request.end() && !n->is_null()) {
        if (!n->is_string()) return request_error(400, "\"operationName\" must be a string");
        operation_name = n->get<std::string>();
    }

    auto document = gql::parse_document(query->get_ref<const std::string&>());
    if (!document) return request_error(400, document.error());
    const gql::Operation* operation = nullptr;
    for (const auto& op : *document) {
        // Without a name, the operation is chosen only if it is the sole one, whether or not it
        // has a name itself. An empty "operationName" is treated like a missing one.
        if (operation_name.empty() ? document->size() == 1 : op.name == operation_name) operation = &op;
    }
    if (!operation)
        return request_error(400, operation_name.empty() ? "Must provide operation name if query contains multiple operations."
                                                         : "Unknown operation named " + in_quotes(operation_name) + ".");
    if (operation->kind == gql::OperationKind::subscription) return request_error(400, "subscriptions are not supported");
    const TypeSpec& root = *find_type(operation->kind == gql::OperationKind::mutation ? "Mutation" : "Query");
    // Only the chosen operation is validated; others in the document just have to parse.
    if (auto status = validate(operation->selection, root, operation->variables); !status)
        return request_error(400, status.error());
    auto values = coerce_variables(operation->variables, variables);
    if (!values) return request_error(400, values.error());
    // Each sign-in or registration costs a slow password hash, and each is limited per request.
    auto account_operations = std::count_if(operation->selection.begin(), operation->selection.end(), [](const auto& f) {
        return f.name == "login" || f.name == "register" || f.name == "logout";
    });
    // Counted by field name and not by alias, so "a: login(...) b: login(...)" is two operations
    // and is refused before either runs.
    if (account_operations > 1) return request_error(400, "one account operation per request");

    ordered_json data = ordered_json::object();
    ordered_json errors = ordered_json::array();
    // Puts null under the field's response key and adds an error whose path is that key, so a
    // client can match the two. Later fields still run.
    auto fail = [&](const gql::Field& field, const std::string& message) {
        errors.push_back(ordered_json{{"message", message}, {"path", ordered_json::array({field.alias})}});
        data[field.alias] = nullptr;
    };
    for (const auto& field : operation->selection) {
        if (field.name == "__typename") {
            data[field.alias] = root.name;
        } else if (field.name == "me") {
            // Three outcomes: a failed lookup is an error, no matching user is a plain null
            // without an error, and a user is written out as selected.
            auto user = accounts.user_for_token(bearer_token(context.authorization));
            if (!user) fail(field, user.error());
            else data[field.alias] = *user ? user_object(field.selection, **user) : ordered_json(nullptr);
        } else if (field.name == "logout") {
            auto revoked = accounts.logout(bearer_token(context.authorization));
            if (!revoked) fail(field, revoked.error());
            else data[field.alias] = *revoked;
        } else if (field.name == "login" || field.name == "register") {
            auto email = argument(field, "email", *values);
            auto password = argument(field, "password", *values);
            // login has no name argument; the empty string stands in for it so that one null check
            // serves both fields.
            auto name = field.name == "register" ? argument(field, "name", *values) : std::optional<std::string>("");
            if (!email || !password || !name) {
                fail(field, "Arguments of " + in_quotes(field.name) + " must not be null.");
                continue;
            }
            auto session = field.name == "login" ? accounts.login(*email, *password, context.client_address)
                                                 : accounts.register_user(*email, *name, *password, context.client_address);
            if (!session) fail(field, session.error());
            else data[field.alias] = session_object(field.selection, *session);
        }
    }
    // Keys keep their insertion order, so "errors" comes before "data", and it is left out
    // altogether when no field failed.
    ordered_json reply = ordered_json::object();
    if (!errors.empty()) reply["errors"] = std::move(errors);
    reply["data"] = std::move(data);
    return {200, dump(reply)};
}

}  // namespace sorvel::server
