/*
 * Creates the logic objects of the sign-in pages on request from QML. Each form is built over the
 * AppState behind the passed object, parented to the page and marked C++-owned, so it ends with
 * the page and not with the JavaScript garbage collector. If the object is not an AppState, a
 * warning is logged and null is returned instead of a form. keepMessenger routes the login form's
 * messages to a messenger's show method. loadAuthOptions starts the state's options request
 * without waiting for it.
 */
#include "app/screens/sign_in_forms.h"

#include <QPointer>
#include <QQmlEngine>
#include <QVariant>

#include "app/core/detached.h"
#include "app/screens/change_password_logic.h"
#include "app/screens/login_form_logic.h"
#include "app/screens/register_form_logic.h"
#include "app/screens/reset_form_logic.h"
#include "app/screens/send_code_countdown.h"
#include "app/state/app_state.h"

namespace kenvor {
namespace {

// The page owns the object; the engine never collects it.
QObject* ownedBy(QObject* page, QObject* object) {
    object->setParent(page);
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    return object;
}

AppState* stateOf(QObject* appState) {
    auto* state = qobject_cast<AppState*>(appState);
    if (!state) {
        qWarning("[screens] SignInForms expects App.appState");
    }
    return state;
}

template <typename Form, typename... Extra>
QObject* makeForm(QObject* appState, QObject* page, const Extra&... extra) {
    AppState* state = stateOf(appState);
    // Extra arguments go through to the form's constructor, as the e-mail does for
    // RegisterFormLogic.
    return state ? ownedBy(page, new Form(*state, extra...)) : nullptr;
}

}  // namespace

QObject* SignInForms::login(QObject* appState, QObject* page) const {
    return makeForm<LoginFormLogic>(appState, page);
}

QObject* SignInForms::registration(QObject* appState, QObject* page, const QString& email) const {
    return makeForm<RegisterFormLogic>(appState, page, email);
}

QObject* SignInForms::reset(QObject* appState, QObject* page) const {
    return makeForm<ResetFormLogic>(appState, page);
}

QObject* SignInForms::changePassword(QObject* appState, QObject* page) const {
    return makeForm<ChangePasswordLogic>(appState, page);
}

QObject* SignInForms::countdown(QObject* button) const {
    return ownedBy(button, new SendCodeCountdown());
}

void SignInForms::keepMessenger(QObject* loginForm, QObject* messenger) const {
    auto* form = qobject_cast<LoginFormLogic*>(loginForm);
    if (!form) {
        return;
    }
    // The messenger is held as a QPointer: once it is destroyed, messages are dropped instead of
    // sent.
    form->setMessageSink([target = QPointer<QObject>(messenger)](const QString& text) {
        if (target) {
            // The call is made by name, so the messenger needs a callable show that takes one
            // variant; without one, invokeMethod returns false and nothing is shown.
            QMetaObject::invokeMethod(target, "show", Q_ARG(QVariant, text));
        }
    });
}

void SignInForms::loadAuthOptions(QObject* appState) const {
    if (AppState* state = stateOf(appState)) {
        detached(state->loadAuthOptions());
    }
}

}  // namespace kenvor
