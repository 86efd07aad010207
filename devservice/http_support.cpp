/*
 * Shared helpers for the service's HTTP handlers: building ServiceError replies, reading a JSON
 * request body with type checks, writing JSON or HTML responses, taking the bearer token and
 * escaping HTML text. JsonBody::parse makes the top-level reader and object() makes nested ones.
 * Every accessor goes through member(), which treats a missing member and a JSON null alike. A
 * failed check throws a 400 ServiceError, which sendError can turn into a {"code", "message"}
 * reply.
 */
#include "devservice/http_support.h"

namespace kenvor::devservice {

ServiceError badRequest(const std::string& message) {
    return ServiceError(400, "bad_request", message);
}

ServiceError notFound(const std::string& message) {
    return ServiceError(404, "not_found", message);
}

JsonBody JsonBody::parse(const std::string& body) {
    // A body that is empty or only whitespace reads as an empty object, so a request without a
    // body passes and optional members take their fallbacks.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return JsonBody(Json::object(), {});
    }
    // With exceptions turned off, nlohmann returns a discarded value for bad input instead of
    // throwing, so a parse failure becomes a 400 rather than a library exception.
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        throw badRequest("The request body is not valid JSON.");
    }
    if (!json.is_object()) {
        throw badRequest("The request body must be a JSON object.");
    }
    return JsonBody(std::move(json), {});
}

const Json* JsonBody::member(const char* key) const {
    auto it = _json.find(key);
    // A member set to null counts as absent: has() is false, optional readers give nothing and
    // required readers report it missing.
    if (it == _json.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::string JsonBody::name(const char* key) const {
    // The dotted path names the member in error messages; for example, _path "device." and key
    // "name" give "device.name" in quotes.
    return "\"" + _path + key + "\"";
}

bool JsonBody::has(const char* key) const {
    return member(key) != nullptr;
}

std::string JsonBody::text(const char* key) const {
    auto value = optionalText(key);
    if (!value) {
        throw badRequest(name(key) + " is missing.");
    }
    return *value;
}

std::optional<std::string> JsonBody::optionalText(const char* key) const {
    const Json* value = member(key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw badRequest(name(key) + " must be a text.");
    }
    return value->get<std::string>();
}

bool JsonBody::flag(const char* key, bool fallback) const {
    const Json* value = member(key);
    if (!value) {
        return fallback;
    }
    if (!value->is_boolean()) {
        throw badRequest(name(key) + " must be true or false.");
    }
    return value->get<bool>();
}

std::optional<long long> JsonBody::optionalInteger(const char* key) const {
    const Json* value = member(key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_number_integer()) {
        throw badRequest(name(key) + " must be a whole number.");
    }
    return value->get<long long>();
}

JsonBody JsonBody::object(const char* key) const {
    const Json* value = member(key);
    if (!value) {
        throw badRequest(name(key) + " is missing.");
    }
    if (!value->is_object()) {
        throw badRequest(name(key) + " must be an object.");
    }
    // Nested readers extend the path, so object("device").object("owner") reports its members as
    // "device.owner.<key>".
    return JsonBody(*value, _path + key + ".");
}

void sendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void sendError(httplib::Response& res, const ServiceError& error) {
    Json body{{"code", error.code()}, {"message", error.what()}};
    if (!error.details().is_null()) {
        body["details"] = error.details();
    }
    sendJson(res, error.status(), body);
}

void sendHtml(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

std::string bearerToken(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The scheme match is case-sensitive, and "Bearer " with nothing after it gives an empty
    // token, the same as a missing header.
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    return header.substr(prefix.size());
}

std::string htmlEscape(const std::string& text) {
    std::string out;
    // The reserved size is only the minimum, because each escaped character grows the output.
    out.reserve(text.size());
    for (char c : text) {
        // Escaping these five characters makes the result usable both as element text and inside
        // single- or double-quoted attribute values.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace kenvor::devservice
