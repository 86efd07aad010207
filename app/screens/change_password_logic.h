#pragma once

#include <QString>

#include "app/screens/code_form_logic.h"

namespace kenvor {

// The password change page's form: a code sent to the account's e-mail
// address and the new password. A successful change signs the user out, so
// that the new password is used at the next sign-in.
class ChangePasswordLogic : public CodeFormLogic {
    Q_OBJECT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    // The signed-in user has an e-mail address to send the code to.
    Q_PROPERTY(bool hasEmail READ hasEmail NOTIFY changed)

public:
    explicit ChangePasswordLogic(AppState& appState, QObject* parent = nullptr);

    QString code() const { return _code; }
    void setCode(const QString& text);
    QString password() const { return _password; }
    void setPassword(const QString& text);
    bool hasEmail() const;

    // Starts the change; the view calls it from the button and the Enter key.
    Q_INVOKABLE void submit();
    // The change itself; on success a notice for the toast, finished() (the
    // page closes), then the sign-out.
    QCoro::Task<> changePassword();
    // Asks for a code for the account's e-mail address.
    QCoro::Task<bool> sendCode() override;

private:
    QString _email() const;

    QString _code;
    QString _password;
};

}  // namespace kenvor
