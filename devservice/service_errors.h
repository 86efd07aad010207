#pragma once

#include "devservice/http_support.h"

#include <string>

namespace kenvor::devservice {

// The error replies the service gives from more than one place.

// 401 "invalid_credentials": a wrong password and an unknown address read the same.
ServiceError wrongCredentials();
// 400 "invalid_code": a wrong, expired, used or other-purpose e-mail code.
ServiceError wrongCode();
// 409 "email_taken"
ServiceError emailTaken();
// 409 "email_taken" for an address that another request registered after this one checked it.
ServiceError emailTakenMeanwhile();
// 401 "invalid_token"
ServiceError invalidToken(const std::string& message);
// 401 "invalid_refresh_token"
ServiceError refreshRejected(const std::string& message);
// 401 "device_revoked": the device was taken offline from another device.
ServiceError deviceRevoked();

}  // namespace kenvor::devservice
