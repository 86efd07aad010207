#pragma once

#include <QCoro/QCoroTask>
#include <utility>

namespace kenvor {

// Marks work that is started on purpose without waiting for it. The task has
// already begun (a QCoro task starts at once); letting it go leaves the
// coroutine running to its end, and its result, or an error it raises, is
// dropped. Whatever the work touches afterwards it must check is still there.
template <typename T>
void detached(QCoro::Task<T>&& task) {
    [[maybe_unused]] const QCoro::Task<T> released = std::move(task);
}

}  // namespace kenvor
