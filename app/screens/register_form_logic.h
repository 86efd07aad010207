#pragma once

#include <QString>

#include "app/screens/code_form_logic.h"

namespace kenvor {

// The registration page's form: e-mail, password, code, nickname and invite
// code, the consent to the terms, and the registration's code request.
class RegisterFormLogic : public CodeFormLogic {
    Q_OBJECT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY changed)
    Q_PROPERTY(QString invite READ invite WRITE setInvite NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(bool agreed READ agreed WRITE setAgreed NOTIFY changed)
    // The button and the Enter key submit only then.
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)

public:
    // A non-empty `email` pre-fills the e-mail field.
    explicit RegisterFormLogic(AppState& appState, const QString& email = QString(),
                               QObject* parent = nullptr);

    QString email() const { return _email; }
    void setEmail(const QString& text);
    QString password() const { return _password; }
    void setPassword(const QString& text);
    QString nickname() const { return _nickname; }
    void setNickname(const QString& text);
    QString invite() const { return _invite; }
    void setInvite(const QString& text);
    QString code() const { return _code; }
    void setCode(const QString& text);
    bool agreed() const { return _agreed; }
    void setAgreed(bool agreed);
    bool canSubmit() const { return _agreed && !busy(); }

    // Starts the registration; the view calls it from the button and the Enter key.
    Q_INVOKABLE void submit();
    // The registration itself; signs in and finishes the form on success.
    QCoro::Task<> registerAccount();
    // Asks for a registration code once the terms are accepted.
    QCoro::Task<bool> sendCode() override;

private:
    QString _email;
    QString _password;
    QString _nickname;
    QString _invite;
    QString _code;
    bool _agreed = false;
};

}  // namespace kenvor
