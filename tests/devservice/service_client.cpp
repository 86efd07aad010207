/*
 * Implements the JSON test client and the fixture helpers. Each ServiceClient call builds a new
 * connection with fixed timeouts, adds a bearer header only when a token is given, and turns the
 * outcome into a Reply through toReply. ServiceTest helpers drive the service's test hooks and
 * login through that client. They record gtest failures and return empty values instead of
 * aborting when a step answers unexpectedly.
 */
#include "tests/devservice/service_client.h"

namespace kenvor::test {

std::unique_ptr<httplib::Client> ServiceClient::client() const {
    auto c = std::make_unique<httplib::Client>(_origin);
    c->set_connection_timeout(30);
    c->set_read_timeout(60);
    // Keep-alive is off, so every request travels on its own connection.
    c->set_keep_alive(false);
    return c;
}

Reply ServiceClient::toReply(const httplib::Result& result) {
    Reply reply;
    // When there is no connection or no answer, the default Reply is returned, and its status 0
    // tells the test that no reply came.
    if (!result) {
        return reply;
    }
    reply.status = result->status;
    reply.raw = result->body;
    reply.contentType = result->get_header_value("Content-Type");
    // Parsing with exceptions disabled gives a discarded value for bodies that are not JSON, such
    // as HTML pages. That value becomes null, while raw keeps the text.
    Json parsed = Json::parse(result->body, nullptr, false);
    reply.body = parsed.is_discarded() ? Json(nullptr) : parsed;
    return reply;
}

static httplib::Headers authHeaders(const std::string& token) {
    httplib::Headers headers;
    // An empty token means an anonymous request, so no Authorization header is sent.
    if (!token.empty()) {
        headers.emplace("Authorization", "Bearer " + token);
    }
    return headers;
}

Reply ServiceClient::get(const std::string& path, const std::string& token) const {
    return toReply(client()->Get(path, authHeaders(token)));
}

Reply ServiceClient::post(const std::string& path, const Json& body,
                          const std::string& token) const {
    return postRaw(path, body.dump(), token);
}

Reply ServiceClient::postRaw(const std::string& path, const std::string& body,
                             const std::string& token) const {
    return toReply(client()->Post(path, authHeaders(token), body, "application/json"));
}

Reply ServiceClient::del(const std::string& path, const std::string& token) const {
    return toReply(client()->Delete(path, authHeaders(token)));
}

Json ServiceTest::device(const std::string& name, const std::string& deviceId) {
    Json d{{"name", name}, {"platform", "windows"}};
    if (!deviceId.empty()) {
        d["deviceId"] = deviceId;
    }
    return d;
}

std::string ServiceTest::createAccount(const std::string& email, const std::string& password,
                                       const std::string& plan, int deviceLimit) {
    Reply reply = api.post(
        "/dev/accounts",
        {{"email", email}, {"password", password}, {"plan", plan}, {"deviceLimit", deviceLimit}});
    EXPECT_EQ(reply.status, 201) << reply.raw;
    // value() gives an empty id when the reply has none, for example after a failed creation that
    // was already reported above.
    return reply.body.value("id", "");
}

TokenPair ServiceTest::signIn(const std::string& email, const std::string& password,
                              const Json& device) {
    Reply reply = api.post("/api/v1/auth/login",
                           {{"account", email}, {"password", password}, {"device", device}});
    EXPECT_EQ(reply.status, 200) << reply.raw;
    // After a failed login, an empty pair is returned so that later calls run anonymously instead
    // of reading missing token fields.
    if (reply.status != 200) {
        return {};
    }
    return {reply.body["tokens"]["accessToken"], reply.body["tokens"]["refreshToken"]};
}

std::string ServiceTest::lastCode(const std::string& email) {
    Reply reply = api.get("/dev/outbox?to=" + email);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    const Json& messages = reply.body["messages"];
    if (!messages.is_array() || messages.empty()) {
        ADD_FAILURE() << "no code was sent to " << email;
        return {};
    }
    // The last entry of the outbox is taken as the newest code.
    return messages.back()["code"];
}

}  // namespace kenvor::test
