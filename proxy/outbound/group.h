#pragma once

#include <string>

#include "proxy/outbound/outbound.h"

namespace kenvor::proxy {

// A selector: the control API switches which member carries its connections.
class SelectorOutbound : public Outbound {
public:
    SelectorOutbound(Runtime& runtime, const OutboundOptions& options);

    std::string displayType() const override { return "Selector"; }
    bool isGroup() const override { return true; }
    std::string now() const override;
    std::vector<std::string> members() const override { return _members; }
    void link() override;
    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override;
    bool udp() const override;
    bool sendsRequestWithFirstWrite() const override;
    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination& destination,
                                                        std::vector<std::string>& chain) override;

    // Makes `member` the one in use; false when it is not a member. The
    // choice is kept in the cache file.
    bool select(const std::string& member);

private:
    // The member the configuration names first: its default, else the first.
    std::string defaultMember() const;

    Outbound& selected() const;

    std::vector<std::string> _members;
    std::string _default;
    bool _interrupt;
    mutable std::mutex _mutex;
    Outbound* _selected = nullptr;
};

}  // namespace kenvor::proxy
