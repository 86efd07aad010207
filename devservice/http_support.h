#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace kenvor::devservice {

using Json = nlohmann::ordered_json;

// An error reply: the status and the {"code", "message"} object the client decodes.
class ServiceError : public std::runtime_error {
public:
    ServiceError(int status, std::string code, const std::string& message, Json details = {})
        : std::runtime_error(message),
          _status(status),
          _code(std::move(code)),
          _details(std::move(details)) {}

    int status() const { return _status; }
    const std::string& code() const { return _code; }
    const Json& details() const { return _details; }

private:
    int _status;
    std::string _code;
    Json _details;  // null: the reply has no "details"
};

ServiceError badRequest(const std::string& message);
ServiceError notFound(const std::string& message);

// The JSON object of a request body with typed, checked access to its members. A member
// that is missing where one is required, or has the wrong JSON type, is a 400 "bad_request".
class JsonBody {
public:
    // An empty body reads as {}; anything else must be a JSON object.
    static JsonBody parse(const std::string& body);

    std::string text(const char* key) const;
    std::optional<std::string> optionalText(const char* key) const;
    bool flag(const char* key, bool fallback) const;
    std::optional<long long> optionalInteger(const char* key) const;
    // A member that must be an object, with the same checked access.
    JsonBody object(const char* key) const;
    bool has(const char* key) const;
    const Json& json() const { return _json; }

private:
    JsonBody(Json json, std::string path) : _json(std::move(json)), _path(std::move(path)) {}
    const Json* member(const char* key) const;
    std::string name(const char* key) const;

    Json _json;
    std::string _path;  // "device." for a nested object, empty at the top
};

void sendJson(httplib::Response& res, int status, const Json& body);
void sendError(httplib::Response& res, const ServiceError& error);
void sendHtml(httplib::Response& res, int status, const std::string& html);

// The bearer token of the Authorization header, or empty.
std::string bearerToken(const httplib::Request& req);

std::string htmlEscape(const std::string& text);

}  // namespace kenvor::devservice
