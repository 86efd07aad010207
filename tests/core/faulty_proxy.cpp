// A stand-in for the proxy core, linked into a test build of the core library
// in place of the real one. What it does is chosen by words in the
// configuration text, so that every way out of the exports can be reached:
// expected failures (std::runtime_error) and unexpected faults (anything else).
#include <stdexcept>
#include <string>

#include "proxy/box.h"

namespace kenvor::proxy {

struct Options {
    std::string text;

    bool asks(const char* word) const { return text.find(word) != std::string::npos; }
};

namespace {

class FaultyBox : public Box {
public:
    FaultyBox(std::stop_token cancel, std::shared_ptr<const Options> options)
        : _cancel(std::move(cancel)), _options(std::move(options)) {}

    void start() override {
        if (_options->asks("start-fault")) {
            throw std::out_of_range("start fault");
        }
        if (_options->asks("start-error")) {
            throw std::runtime_error("listen tcp 127.0.0.1:1: address already in use");
        }
    }

    void close() override {
        if (!_cancel.stop_requested()) {
            throw std::runtime_error("closed before it was cancelled");
        }
        if (_options->asks("close-fault")) {
            throw std::logic_error("close fault");
        }
        if (_options->asks("close-error")) {
            throw std::runtime_error("close error");
        }
    }

private:
    std::stop_token _cancel;
    std::shared_ptr<const Options> _options;
};

}  // namespace

std::shared_ptr<const Options> decodeOptions(std::string_view text) {
    auto options = std::make_shared<Options>(Options{std::string(text)});
    if (options->asks("decode-fault")) {
        throw std::logic_error("decode fault");
    }
    if (options->asks("decode-error")) {
        throw DecodeError("outbounds[0].type: unknown outbound type");
    }
    return options;
}

std::unique_ptr<Box> Box::create(std::stop_token cancel, std::shared_ptr<const Options> options) {
    if (options->asks("create-fault")) {
        throw 42;
    }
    if (options->asks("create-error")) {
        throw std::runtime_error("route: outbound not found: missing");
    }
    return std::make_unique<FaultyBox>(std::move(cancel), std::move(options));
}

}  // namespace kenvor::proxy
