#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

namespace kenvor {

class AppState;

// The common ground of the forms that work with an e-mail code (registration,
// password reset): the busy flag, the hidden password, the red error line and
// the request for a code that their SendCodeCountdown starts.
class CodeFormLogic : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool passwordHidden READ passwordHidden WRITE setPasswordHidden NOTIFY changed)
    // Empty while there is no error.
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    explicit CodeFormLogic(AppState& appState, QObject* parent = nullptr);

    bool busy() const { return _busy; }
    bool passwordHidden() const { return _passwordHidden; }
    void setPasswordHidden(bool hidden);
    QString error() const { return _error; }

    // Asks the service for a code; true when one was sent. Failures it can
    // explain become the error line.
    virtual QCoro::Task<bool> sendCode() = 0;
    // A failure of sendCode() that it did not explain itself.
    void showSendFailure(const QString& text) { _setError(text); }

signals:
    void changed();
    // A short message for the page's toast.
    void notice(const QString& text);
    // The form is done: the view closes its page.
    void finished();

protected:
    template <typename T>
    void _set(T& field, const T& value) {
        if (field != value) {
            field = value;
            emit changed();
        }
    }
    void _setError(const QString& text) { _set(_error, text); }

    // Sends a code for `purpose` to `email` (trimmed here) after checking the
    // address; toasts "auth.codeSent" on success.
    QCoro::Task<bool> _requestCode(QString purpose, QString email);
    // Sets the busy flag and clears the error, before a service call starts.
    void _beginBusy();
    // Waits for the service call that _beginBusy() announced, then clears the
    // busy flag. A reply of the service becomes its message, any other failure
    // the text of `networkErrorKey`. True when the call succeeded.
    QCoro::Task<bool> _endBusy(QCoro::Task<> call, QString networkErrorKey);

    AppState& _appState;

private:
    bool _busy = false;
    bool _passwordHidden = true;
    QString _error;
};

}  // namespace kenvor
