#pragma once
// The account endpoint's GraphQL: a small parser for operations, variables,
// fields, aliases and arguments, and an executor for this schema:
//   type Query       { me: User }
//   type Mutation    { login(email: String!, password: String!): AuthPayload
//                      register(email: String!, name: String!, password: String!): AuthPayload
//                      logout: Boolean! }   (revokes the request's bearer token)
//   type AuthPayload { token: String!  user: User! }
//   type User        { id: ID!  email: String!  name: String! }
// Fragments, directives and subscriptions are refused with an error, and so is
// more than one of login, register and logout in one request.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts.h"
#include "util/result.h"

namespace sorvel::server {

namespace gql {

/// An argument value: a variable reference or a literal.
struct Argument {
    std::string name;
    std::optional<std::string> variable;
    nlohmann::json literal;
};

struct Field {
    std::string alias;  // the response key: the alias, or the name
    std::string name;
    std::vector<Argument> arguments;
    bool has_selection = false;
    std::vector<Field> selection;
};

struct VariableDefinition {
    std::string name;
    std::string type_name;  // innermost named type
    bool non_null = false;
    bool list = false;
    std::optional<nlohmann::json> default_value;
};

enum class OperationKind { query, mutation, subscription };

struct Operation {
    OperationKind kind = OperationKind::query;
    std::string name;
    std::vector<VariableDefinition> variables;
    std::vector<Field> selection;
};

inline constexpr std::size_t max_document_bytes = 16 * 1024;

/// Parses an executable document; the error follows GraphQL's wording ("Syntax Error: ...").
Result<std::vector<Operation>> parse_document(std::string_view text);

}  // namespace gql

struct GraphqlRequestContext {
    std::string authorization;   // the "Authorization" header, possibly empty
    std::string client_address;  // for the sign-in attempt limit
};

struct GraphqlReply {
    int status = 200;
    std::string body;  // {"errors": [...], "data": {...}}
};

/// Runs one POSTed GraphQL request body ({"query", "variables", "operationName"}).
GraphqlReply execute_graphql(std::string_view body, const GraphqlRequestContext& context, Accounts& accounts);

/// The token of an "Authorization: Bearer <token>" header; empty when the header has another form.
std::string bearer_token(std::string_view authorization);

}  // namespace sorvel::server
