#pragma once

#include <chrono>
#include <string>

#include "proxy/common/asio.h"

namespace kenvor::proxy {

class Outbound;

struct HttpResponse {
    int status = 0;
    std::string body;
};

// GETs `url` (http or https) through `via`. With `readBody` false it returns once the
// response's head has arrived. Throws NetError (a time limit gives "i/o timeout").
awaitable<HttpResponse> httpGet(Outbound& via, const std::string& url,
                                std::chrono::milliseconds timeout, bool readBody = true);

// The time in ms from starting to dial through `via` until the response head
// of `url` arrived. Records it as the outbound's last delay.
awaitable<int> urlTest(Outbound& via, const std::string& url, std::chrono::milliseconds timeout);

}  // namespace kenvor::proxy
