/*
 * Declares one factory per outbound kind, and makeOutbound picks among them by the configured type
 * string. Each factory builds a fresh outbound from the runtime and its options; members and
 * detours are looked up later, in link.
 */
#pragma once

#include <memory>

#include "proxy/outbound/outbound.h"

// Constructors of each outbound type, for makeOutbound.
namespace kenvor::proxy {

std::unique_ptr<Outbound> makeDirectOutbound(Runtime& runtime, const OutboundOptions& options);
std::unique_ptr<Outbound> makeBlockOutbound(Runtime& runtime, const OutboundOptions& options);
std::unique_ptr<Outbound> makeDnsOutbound(Runtime& runtime, const OutboundOptions& options);
std::unique_ptr<Outbound> makeSocksOutbound(Runtime& runtime, const OutboundOptions& options);
std::unique_ptr<Outbound> makeHttpOutbound(Runtime& runtime, const OutboundOptions& options);
std::unique_ptr<Outbound> makeShadowsocksOutbound(Runtime& runtime, const OutboundOptions& options);
std::unique_ptr<Outbound> makeSelectorOutbound(Runtime& runtime, const OutboundOptions& options);
std::unique_ptr<Outbound> makeUrlTestOutbound(Runtime& runtime, const OutboundOptions& options);

}  // namespace kenvor::proxy
