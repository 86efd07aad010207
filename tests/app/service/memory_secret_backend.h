#pragma once

#include <QCoroTimer>
#include <chrono>
#include <memory>
#include <optional>

#include "app/services/token_store.h"

namespace kenvor::test {

// What an in-memory secret backend holds; shared with the test so that it can
// look at and change the stored text, also across "restarts".
struct SecretSlot {
    std::optional<QString> text;
    bool failWrites = false;
    int writes = 0;
};

// Keeps the secret in memory. Every operation waits a moment first, as a
// credential store does, so that concurrent operations really overlap.
class MemorySecretBackend : public SecretBackend {
public:
    explicit MemorySecretBackend(std::shared_ptr<SecretSlot> slot) : _slot(std::move(slot)) {}

    QCoro::Task<std::optional<QString>> read() override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
        co_return std::optional<QString>(_slot->text);  // a copy: the slot keeps its text
    }

    QCoro::Task<> write(QString text) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
        if (_slot->failWrites) {
            throw TokenStoreError("write refused");
        }
        ++_slot->writes;
        _slot->text = text;
    }

    QCoro::Task<> remove() override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
        if (_slot->failWrites) {
            throw TokenStoreError("remove refused");
        }
        _slot->text.reset();
    }

private:
    std::shared_ptr<SecretSlot> _slot;
};

}  // namespace kenvor::test
