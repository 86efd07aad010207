// The in-app messages of an account.

#include "devservice/store_internal.h"

#include <algorithm>
#include "devservice/crypto.h"

namespace kenvor::devservice {

// Sorts pointers, newest first, instead of copies; stable_sort keeps stored order among messages
// with equal publishedAt. The pointers stay valid because _mutex is held until the reply is built.
Json Store::messages(const Caller& caller) {
    std::lock_guard lock(_mutex);
    const Account& account = requireCaller(caller);
    std::vector<const Message*> sorted;
    for (const Message& message : account.messages) {
        sorted.push_back(&message);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Message* a, const Message* b) {
        return a->publishedAt > b->publishedAt;
    });
    Json items = Json::array();
    int unread = 0;
    for (const Message* message : sorted) {
        // The unread count is taken over every message, in the same pass that builds the list.
        unread += message->read ? 0 : 1;
        items.push_back(messageJson(*message));
    }
    return Json{{"items", items}, {"unread", unread}};
}

// With no id every message is marked read; with an id only that one, and an unknown id throws
// notFound before anything changes or is persisted.
void Store::readMessage(const Caller& caller, const std::optional<std::string>& id) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireCaller(caller);
        if (!id) {
            for (Message& message : account.messages) {
                message.read = true;
            }
        } else {
            auto message = std::find_if(account.messages.begin(), account.messages.end(),
                                        [&](const Message& m) { return m.id == *id; });
            if (message == account.messages.end()) {
                throw notFound("No message " + *id + ".");
            }
            message->read = true;
        }
    }
    persist();
}

std::string Store::addMessage(const std::string& email, const std::string& title,
                              const std::string& body, bool read, int64_t publishedAt) {
    // The id is made before locking; if requireEmail throws, nothing is stored and nothing is
    // persisted.
    std::string id = "m_" + randomHex(8);
    {
        std::lock_guard lock(_mutex);
        requireEmail(email).messages.push_back(Message{id, title, body, publishedAt, read});
    }
    persist();
    return id;
}

}  // namespace kenvor::devservice
