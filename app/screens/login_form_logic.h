#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>

namespace kenvor {

class AppState;

// Shows a short message on the page's message area, which outlives the form.
using MessageSink = std::function<void(const QString& text)>;

// The sign-in screen's form: the unified form (one e-mail and password sign in
// or create the account, consent required) or the classic one (account and
// password), chosen live by the application state.
class LoginFormLogic : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString invite READ invite WRITE setInvite NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool passwordHidden READ passwordHidden WRITE setPasswordHidden NOTIFY changed)
    Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY changed)
    Q_PROPERTY(bool agreed READ agreed WRITE setAgreed NOTIFY changed)
    Q_PROPERTY(bool inviteOpen READ inviteOpen WRITE setInviteOpen NOTIFY changed)
    // Empty while there is no error.
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool unified READ unified NOTIFY changed)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)

public:
    explicit LoginFormLogic(AppState& appState, QObject* parent = nullptr);

    QString account() const { return _account; }
    void setAccount(const QString& text);
    QString password() const { return _password; }
    void setPassword(const QString& text);
    QString invite() const { return _invite; }
    void setInvite(const QString& text);
    bool busy() const { return _busy; }
    bool passwordHidden() const { return _passwordHidden; }
    void setPasswordHidden(bool hidden);
    bool remember() const { return _remember; }
    void setRemember(bool remember);
    bool agreed() const { return _agreed; }
    void setAgreed(bool agreed);
    bool inviteOpen() const { return _inviteOpen; }
    void setInviteOpen(bool open);
    QString error() const { return _error; }
    bool unified() const;
    bool canSubmit() const;

    // Where the welcome of a new account goes, even after this form is gone.
    void setMessageSink(MessageSink sink) { _messageSink = std::move(sink); }

    // Starts a sign-in; the view calls it from the button and the Enter key.
    Q_INVOKABLE void submit();
    // The sign-in itself; ends when it has succeeded or failed.
    QCoro::Task<> signIn();

signals:
    void changed();
    // The view moves the keyboard focus away before a sign-in starts.
    void focusReleaseRequested();
    // The service signs up new accounts only by code: open the registration
    // page with this e-mail address.
    void registrationRequested(const QString& email);

private:
    template <typename T>
    void _set(T& field, const T& value);
    void _setError(const QString& text);

    AppState& _appState;
    QString _account;
    QString _password;
    QString _invite;
    bool _busy = false;
    bool _passwordHidden = true;
    bool _remember = true;
    bool _agreed = false;
    bool _inviteOpen = false;
    QString _error;
    MessageSink _messageSink;
};

}  // namespace kenvor
