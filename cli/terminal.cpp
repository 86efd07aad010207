/*
 * Handles terminal input and output and stop signals for the command-line client. Lines are
 * written as UTF-8 and flushed at once, so standard output and standard error keep their order.
 * Passwords are read with echo off when input is a terminal. SIGINT and SIGTERM become the
 * received signal through a self-pipe that the event loop watches.
 */
#include "cli/terminal.h"

#include <QSocketNotifier>
#include <cstdio>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace kenvor::cli {

namespace {

// The pipe is at file scope because the signal handler can reach no other state. -1 marks it
// closed.
int stopPipe[2] = {-1, -1};

void onStopSignal(int signalNumber) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // The pipe is non-blocking, so when it is full the write fails instead of blocking inside the
    // handler.
    [[maybe_unused]] ssize_t written = ::write(stopPipe[1], &byte, 1);
}

void writeTo(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

std::optional<QString> readPassword(const QString& prompt) {
    std::string line;
    if (!::isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, line)) {
            return std::nullopt;
        }
        return QString::fromStdString(line);
    }
    const QByteArray promptBytes = prompt.toUtf8();
    std::fwrite(promptBytes.constData(), 1, static_cast<size_t>(promptBytes.size()), stderr);
    std::fflush(stderr);
    termios saved{};
    ::tcgetattr(STDIN_FILENO, &saved);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so a newline is printed to end the prompt line.
    std::fputc('\n', stderr);
    if (!read) {
        return std::nullopt;
    }
    return QString::fromStdString(line);
}

void printLine(const QString& text) {
    writeTo(stdout, text);
}

void printError(const QString& text) {
    writeTo(stderr, text);
}

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    // If the pipe cannot be made, no handlers are installed and the signals keep their default
    // action.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    _notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // Reads continue until the non-blocking pipe is empty, with one emission per byte.
        while (::read(stopPipe[0], &byte, 1) == 1) {
            emit received(byte);
        }
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

StopSignals::~StopSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (stopPipe[0] >= 0) {
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        // Resetting the ends to -1 lets a later instance create a fresh pipe.
        stopPipe[0] = stopPipe[1] = -1;
    }
}

}  // namespace kenvor::cli
