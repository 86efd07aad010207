#pragma once

#include "tests/support/devservice_process.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kenvor::test {

using Json = nlohmann::ordered_json;

struct Reply {
    int status = 0;  // 0: no reply at all
    Json body;       // null when the body is empty or not JSON
    std::string raw;
    std::string contentType;
};

// JSON requests to a running service, each on a fresh connection.
class ServiceClient {
public:
    explicit ServiceClient(std::string origin) : _origin(std::move(origin)) {}

    Reply get(const std::string& path, const std::string& token = {}) const;
    Reply post(const std::string& path, const Json& body, const std::string& token = {}) const;
    Reply postRaw(const std::string& path, const std::string& body,
                  const std::string& token = {}) const;
    Reply del(const std::string& path, const std::string& token = {}) const;

private:
    std::unique_ptr<httplib::Client> client() const;
    static Reply toReply(const httplib::Result& result);

    std::string _origin;
};

struct TokenPair {
    std::string access;
    std::string refresh;
};

// One service per test, with helpers for the common steps.
class ServiceTest : public ::testing::Test {
protected:
    explicit ServiceTest(std::vector<std::string> args = {}, const DevServicePlace& place = {})
        : service(std::move(args), place), api(service.origin()) {}

    static Json device(const std::string& name, const std::string& deviceId = {});
    // Creates an account through the test hook; gives its id.
    std::string createAccount(const std::string& email, const std::string& password,
                              const std::string& plan = "active", int deviceLimit = 3);
    TokenPair signIn(const std::string& email, const std::string& password,
                     const Json& device = ServiceTest::device("test-host", "dev-1"));
    // The newest e-mail code sent to the address.
    std::string lastCode(const std::string& email);

    DevServiceProcess service;
    ServiceClient api;
};

}  // namespace kenvor::test
