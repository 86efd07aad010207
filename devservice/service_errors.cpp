/*
 * Builds the error replies that several parts of the service share. Each one is a ServiceError
 * with an HTTP status, a fixed machine-readable code and a message for the user. The two 409
 * replies share the code "email_taken" and differ only in their text, so a client can tell them
 * apart only by the message.
 */
#include "devservice/service_errors.h"

namespace kenvor::devservice {

ServiceError wrongCredentials() {
    return ServiceError(401, "invalid_credentials", "The e-mail address or password is wrong.");
}

ServiceError wrongCode() {
    return ServiceError(400, "invalid_code", "The code is wrong or has expired.");
}

ServiceError emailTaken() {
    return ServiceError(409, "email_taken", "An account with this e-mail address already exists.");
}

ServiceError emailTakenMeanwhile() {
    return ServiceError(409, "email_taken",
                        "An account with this e-mail address was just created. Please sign in.");
}

ServiceError invalidToken(const std::string& message) {
    return ServiceError(401, "invalid_token", message);
}

ServiceError refreshRejected(const std::string& message) {
    return ServiceError(401, "invalid_refresh_token", message);
}

ServiceError deviceRevoked() {
    return ServiceError(401, "device_revoked", "This device was signed out from another device.");
}

}  // namespace kenvor::devservice
