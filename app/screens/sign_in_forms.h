#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace kenvor {

// Makes the logic behind the sign-in, registration, reset and password change
// pages for their views (QML singleton SignInForms). Every page asks for its
// own objects, which it owns and which end with it. `appState` is App.appState.
class SignInForms : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A LoginFormLogic.
    Q_INVOKABLE QObject* login(QObject* appState, QObject* page) const;
    // A RegisterFormLogic, its e-mail field pre-filled with `email` when not empty.
    Q_INVOKABLE QObject* registration(QObject* appState, QObject* page, const QString& email) const;
    // A ResetFormLogic.
    Q_INVOKABLE QObject* reset(QObject* appState, QObject* page) const;
    // A ChangePasswordLogic.
    Q_INVOKABLE QObject* changePassword(QObject* appState, QObject* page) const;
    // The SendCodeCountdown of a "send code" button.
    Q_INVOKABLE QObject* countdown(QObject* button) const;

    // The sign-in form's welcome to a new account goes to `messenger` (a
    // KMessenger), which outlives the sign-in page.
    Q_INVOKABLE void keepMessenger(QObject* loginForm, QObject* messenger) const;
    // Asks the service whether the unified form is offered; not waited for.
    Q_INVOKABLE void loadAuthOptions(QObject* appState) const;
};

}  // namespace kenvor
