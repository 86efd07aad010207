#pragma once

#include <memory>
#include <optional>

#include "proxy/inbound/inbound.h"

namespace kenvor::proxy {

// The "tun" inbound: a virtual network adapter whose connections reach the
// router with their original destination, like a proxy request's.
std::unique_ptr<Inbound> makeTunInbound(Runtime& runtime, const InboundOptions& options);

}  // namespace kenvor::proxy
