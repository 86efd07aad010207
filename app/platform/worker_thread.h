#pragma once

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kenvor {

// Runs `work` on a thread started for this one call, which ends with it, and
// waits at most `limit` for its result without blocking the event loop. Absent
// when the limit passed first; the work then goes on in its thread until it
// returns, and its result is dropped. An exception of the work is raised here.
template <typename T>
QCoro::Task<std::optional<T>> runOnNewThread(std::function<T()> work,
                                             std::chrono::milliseconds limit) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThread* thread = QThread::create([promise, work = std::move(work)] {
        try {
            promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);

    QFutureWatcher<T> watcher;
    auto finished = qCoro(&watcher, &QFutureWatcherBase::finished, limit);
    watcher.setFuture(future);
    thread->start();
    if (!co_await finished) {
        co_return std::nullopt;
    }
    co_return future.result();
}

}  // namespace kenvor
