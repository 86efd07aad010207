#pragma once

#include <QString>

#include "app/screens/code_form_logic.h"

namespace kenvor {

// The password-reset page's form: account e-mail, code and new password.
class ResetFormLogic : public CodeFormLogic {
    Q_OBJECT
    Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)

public:
    explicit ResetFormLogic(AppState& appState, QObject* parent = nullptr);

    QString account() const { return _account; }
    void setAccount(const QString& text);
    QString code() const { return _code; }
    void setCode(const QString& text);
    QString password() const { return _password; }
    void setPassword(const QString& text);

    // Starts the reset; the view calls it from the button and the Enter key.
    Q_INVOKABLE void submit();
    // The reset itself; on success a notice for the toast, then finished().
    QCoro::Task<> resetPassword();
    // Asks for a reset code for the account's address.
    QCoro::Task<bool> sendCode() override;

private:
    QString _account;
    QString _code;
    QString _password;
};

}  // namespace kenvor
